// Text toolkit: UTF-8 well-formedness (fast on ASCII runs, the hot path of
// streamed bodies), repair and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace brivok {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Replaces invalid UTF-8 sequences by U+FFFD (one per maximal ill-formed
// subpart).
std::string sanitize_utf8(std::string_view s);

// Whether the text holds a control character (general category Cc: U+0000 to
// U+001F, U+007F to U+009F); tab and line breaks count.
bool has_control_character(std::string_view text);

// Whether the code point is a bidirectional embedding, override or isolate
// (U+202A to U+202E, U+2066 to U+2069): shown raw, it reorders the text
// around it, so that the text reads as something else.
bool is_bidi_control(char32_t c);

// The text with every control character (as above), every bidirectional
// control and every byte that is not part of well-formed UTF-8 written as an
// escape, so that it can be shown on a terminal as it stands: C0 controls,
// DEL and stray bytes as "\x1b", U+0080 to U+009F and the bidirectional
// controls as "\u009b" and "\u202e", and a backslash as "\\".
std::string escape_control_characters(std::string_view text);

// The text with every bidirectional control written as "\u202e" and nothing
// else changed: for texts whose outside parts are JSON-quoted strings, where
// that escape stands for the same character.
std::string escape_bidi_controls(std::string_view text);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_view(std::string_view s);
inline std::string trim_unicode(std::string_view s) { return std::string(trim_unicode_view(s)); }

}  // namespace brivok
