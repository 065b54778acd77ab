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

}  // namespace brivok
