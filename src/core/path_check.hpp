// The rule every path or file name from outside the program (the page, a
// command's argument, a URL of the asset protocol) passes before any check or
// system call sees it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brivok {

// False when the text holds a control character, as has_control_character
// (core/text.hpp) tells them for every text of the program (U+0000 to U+001F,
// DEL and U+0080 to U+009F): a NUL ends the path early in every system call
// (the system would act on another path than the one checked), and the other
// controls cannot be part of a file name here. Everything else (any Unicode,
// spaces) is a path.
bool is_path_text(std::string_view text);

// The same for a path the user typed, which its command trims first: white
// space around it (tabs and line breaks included) never reaches the system.
bool is_typed_path_text(std::string_view text);

// The reason a path is refused, in the form of the argument errors:
// `invalid value: string "a\u0000b", expected a path without NUL or other control characters`.
std::string path_text_refusal(std::string_view text);

// Where `path` really leads, as the system will take it: made absolute
// against the working folder, then walked from "/" one name at a time. A link
// in the part that exists is replaced by what it names, so a ".." after it
// goes to the parent of the link's target, never back over the link; a ".."
// in the part that does not exist drops the name before it. Every judgement
// about a place (system folder, inside the data root, the same folder) is
// made on this form, never on ".." collapsed in the text. A link chain longer
// than the system allows is left as written from there on.
std::filesystem::path real_location(const std::filesystem::path& path);

// A path the user typed, in the form the program judges, makes and stores:
// "." and empty names (repeated and trailing separators) dropped and each
// ".." applied. A ".." after a name that is no link drops that name, whether
// or not it exists (nothing is made on the way to it); a ".." after a link
// goes to the parent of the place the link leads to, as the system takes it,
// so the result leads where the typed path does. Links not followed by ".."
// stay as written: judgements still see them (real_location). Where such a
// link cannot be resolved (a loop, a dangling link) the rest stays as
// written, and whoever uses the path meets the system's error. A relative
// path is answered unchanged.
std::filesystem::path clean_typed_path(const std::filesystem::path& path);

}  // namespace brivok
