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

// Whether the code point is a direction control: a mark (U+200E, U+200F,
// U+061C), an embedding or override (U+202A to U+202E) or an isolate (U+2066
// to U+2069). Shown raw, it reorders the text around it, so that the text
// reads as something else.
bool is_direction_control(char32_t c);

// Whether the code point is a format character (general category Cf: the
// soft hyphen, U+200B to U+200F, the word joiner and invisible operators,
// U+FEFF, the tags U+E0001 and U+E0020 to U+E007F, the direction controls
// among others). None of them shows; a text can hide or mimic words with
// them.
bool is_format_character(char32_t c);

// How escape_control_characters writes what it escapes.
enum class ControlEscape {
  // A text shown as it stands: C0 controls, DEL and bytes that are not part
  // of well-formed UTF-8 as "\x1b", a backslash as "\\".
  Plain,
  // A text whose parts that came from outside are JSON string literals (the
  // rest the program's own words): every escape stands for the same
  // character there. C0 controls and DEL as "\u007f", a stray byte as
  // "\ufffd"; backslashes stay, they are the literals' own escapes.
  JsonQuoted,
};

// The text with every control character (as above), every format character
// (the direction controls among them), the line and paragraph separators
// (U+2028, U+2029: a break in the page, and the end of a line to a script)
// and every byte that is not part of well-formed UTF-8 written as an escape,
// so that a text that repeats what a caller sent shows it as it is, on a
// terminal or in the page: U+0080 to U+009F, the format characters and the
// separators as "\u009b", "\u202e", "\ufeff" and "\u2028" in both forms
// (one above U+FFFF as its UTF-16 pair, "\udb40\udc01"), the rest as `form`
// says.
std::string escape_control_characters(std::string_view text, ControlEscape form = ControlEscape::Plain);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_view(std::string_view s);
inline std::string trim_unicode(std::string_view s) { return std::string(trim_unicode_view(s)); }

}  // namespace brivok
