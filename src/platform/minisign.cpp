/*
 * Parses minisign public keys and signatures that arrive as base64 of the whole file, and checks a
 * file against them with libsodium. file_lines undoes that outer base64 and splits the text into
 * lines; the parsers check the line count and comment prefixes, then decode the inner base64 lines
 * into fixed-size fields. verify_file takes both parsed values, compares their key ids, verifies
 * the signature over the file or its BLAKE2b-512 hash, and then verifies the global signature over
 * the signature and the trusted comment.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace brivok::minisign {

namespace {

void ensure_sodium() {
  // The static's initialiser runs sodium_init once per process; verify_file and both base64
  // helpers call this before they use libsodium.
  static const int rc = sodium_init();
  (void)rc;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The file's lines without their line ends; blank lines at the end dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // After a final line feed pos equals the size, which yields one empty last line that the trim
  // loop then drops: "a\nb\n" gives {"a","b"}.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

// Decodes the base64 text of a minisign file.
Result<std::vector<std::string>> file_lines(const std::string& text, const char* what) {
  auto decoded = base64_decode(trim(text));
  if (!decoded.ok()) return err(std::string(what) + " is not valid base64");
  return lines_of(*decoded);
}

constexpr const char* kUntrusted = "untrusted comment: ";
constexpr const char* kTrusted = "trusted comment: ";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

Result<std::string> base64_decode(const std::string& text) {
  ensure_sodium();
  // Every 4 base64 characters decode to at most 3 bytes; the extra 3 bytes cover a short last
  // group.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // The parse must consume the whole text, so characters left after valid base64 fail the decode
  // instead of being ignored.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return err("invalid base64");
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

std::string base64_encode(const std::string& bytes) {
  ensure_sodium();
  size_t n = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(n, '\0');
  sodium_bin2base64(out.data(), n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(n - 1);  // the terminating NUL
  return out;
}

std::string key_id_text(const KeyId& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 7; i >= 0; --i) {
    // Bytes are printed from index 7 down to 0, so an id of bytes 01 02 … 08 shows as
    // 0807060504030201.
    s.push_back(hex[id[i] >> 4]);
    s.push_back(hex[id[i] & 15]);
  }
  return s;
}

Result<PublicKey> parse_public_key(const std::string& text) {
  if (trim(text).empty()) return err("the public key is empty");
  auto lines = file_lines(text, "the public key");
  if (!lines.ok()) return err(lines.error());
  if (lines->size() != 2 || !starts_with((*lines)[0], kUntrusted))
    return err("the public key is not a minisign public-key file");
  auto raw = base64_decode(trim((*lines)[1]));
  // A key line decodes to 42 bytes: the two-byte tag "Ed", the 8-byte key id at offset 2 and the
  // 32-byte key at offset 10.
  if (!raw.ok() || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0)
    return err("the public key line is not an Ed25519 minisign key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(const std::string& text) {
  if (trim(text).empty()) return err("the signature is empty");
  auto lines = file_lines(text, "the signature");
  if (!lines.ok()) return err(lines.error());
  if (lines->size() != 4 || !starts_with((*lines)[0], kUntrusted) || !starts_with((*lines)[2], kTrusted))
    return err("the signature is not a minisign signature file");
  auto raw = base64_decode(trim((*lines)[1]));
  // A signature line decodes to 74 bytes: a two-byte algorithm tag, the key id at offset 2 and the
  // 64-byte signature at offset 10.
  if (!raw.ok() || raw->size() != 2 + 8 + 64) return err("the signature line is malformed");
  Signature s;
  if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0) s.prehashed = false;
  else return err("the signature algorithm is not supported");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  // The comment is kept exactly as it stands after the prefix, untrimmed, because the global
  // signature in verify_file is checked over these bytes.
  s.trusted_comment = (*lines)[2].substr(std::strlen(kTrusted));
  auto global = base64_decode(trim((*lines)[3]));
  if (!global.ok() || global->size() != 64) return err("the signature's global signature is malformed");
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

Status verify_file(const std::filesystem::path& path, const Signature& sig, const PublicKey& key) {
  ensure_sodium();
  // Key ids are compared first, so a file signed with another key is reported with both ids
  // instead of as a failed signature.
  if (sig.key_id != key.key_id)
    return err("the update is signed with another key (key id " + key_id_text(sig.key_id) + ", expected " +
               key_id_text(key.key_id) + ")");
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("cannot read the downloaded update");
  std::string message;
  if (sig.prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // The file is hashed in 64 KiB pieces and is never held whole; the last short read still
    // reports its bytes through gcount before the loop ends.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = in.gcount();
      if (n > 0) crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(n));
    }
    if (in.bad()) return err("cannot read the downloaded update");
    // The 64-byte BLAKE2b digest becomes the message that the Ed25519 signature is checked
    // against.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(message.data()), message.size());
  } else {
    // Without prehashing, the whole file is read into memory as the signed message.
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return err("cannot read the downloaded update");
  }
  if (crypto_sign_verify_detached(sig.sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    return err("the update's signature does not verify: the file was altered or signed with another key");
  // The global message is the 64 signature bytes followed by the trusted comment, so changing
  // either one makes this check fail.
  std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return err("the update's signature does not verify: the trusted comment was altered");
  return ok_status();
}

}  // namespace brivok::minisign
