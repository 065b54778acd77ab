// Masks secret values in text that leaves the machine (diagnostic bundles):
// the names stay, the values become "***".
#pragma once

#include <string>
#include <string_view>

namespace brivok {

inline constexpr std::string_view kMaskedValue = "***";

// Whether a key name denotes a secret (api_key, apiKey, FEISHU_APP_SECRET,
// access_token, password, Authorization...); counts like max_tokens do not.
bool is_secret_key_name(std::string_view name);

// Replaces the values of secret keys in KEY=value, "key": "value",
// key: value and query forms, the token after "Bearer", and "sk-" keys.
// Bytes with a NUL (binary content) are returned unchanged.
std::string mask_secrets(std::string_view text);

// The same masking for text that arrives in pieces (the caller checks for
// NUL bytes first): the output of all pieces equals mask_secrets of the
// whole text, whatever the cuts.
class SecretMaskStream {
 public:
  // Appends the masked form of what is certain so far; a word whose value
  // may go on into the next piece is held back.
  void feed(std::string_view piece, std::string& out);
  // Appends the rest.
  void finish(std::string& out);

  static constexpr size_t kMaxCarry = 1 << 20;

 private:
  std::string carry_;
};

}  // namespace brivok
