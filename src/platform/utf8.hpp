// UTF-8 well-formedness, fast on ASCII runs (hot path of streamed bodies).
#pragma once

#include <string>
#include <string_view>

namespace brivok::platform {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace brivok::platform
