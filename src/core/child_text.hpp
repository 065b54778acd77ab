// The rule every text handed to a child process passes: its arguments, the
// names and values of its environment, its working folder.
#pragma once

#include <string>
#include <string_view>

namespace brivok {

// False when the text holds a NUL: the system hands a child each argument
// and environment entry up to its first NUL, so the child would act on
// another text than the one given.
bool is_child_text(std::string_view text);

// The reason a text is refused, in the form of the argument errors:
// `invalid value: string "a\u0000b", expected a text without NUL`.
std::string child_text_refusal(std::string_view text);

}  // namespace brivok
