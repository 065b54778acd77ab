// Minisign-format Ed25519 signatures (libsodium): public keys and signature
// files as the updater carries them (base64 of the file's text), verification
// of a file against a key, with the key id and the trusted comment checked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace brivok::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is BLAKE2b-512 of the file; "Ed": the file itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_sig{};  // over sig || trusted_comment
};

// `text` is base64 of a minisign public-key file (a comment line, the key line).
Result<PublicKey> parse_public_key(const std::string& text);
// `text` is base64 of a minisign signature file (four lines).
Result<Signature> parse_signature(const std::string& text);

// The key id as minisign shows it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

// Verifies the file at `path`: key ids match, the signature over the file
// (or its BLAKE2b-512 hash) and the global signature over the trusted comment.
Status verify_file(const std::filesystem::path& path, const Signature& sig, const PublicKey& key);

// Plain base64 (standard alphabet, padded); nullopt-like error on bad input.
Result<std::string> base64_decode(const std::string& text);
std::string base64_encode(const std::string& bytes);

}  // namespace brivok::minisign
