/*
 * Checks texts bound for a child process: a text passes when it holds no NUL byte, and a refused
 * one gets a message quoting it through quoted_text.
 */
#include "core/child_text.hpp"

#include "core/json.hpp"

namespace brivok {

bool is_child_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

std::string child_text_refusal(std::string_view text) {
  return "invalid value: string " + quoted_text(text) + ", expected a text without NUL";
}

}  // namespace brivok
