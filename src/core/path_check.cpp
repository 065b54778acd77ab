#include "core/path_check.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"

namespace brivok {

bool is_path_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool is_typed_path_text(std::string_view text) { return is_path_text(trim_unicode_view(text)); }

std::string path_text_refusal(std::string_view text) {
  return "invalid value: string " + to_compact(json(std::string(text))) +
         ", expected a path without NUL or other control characters";
}

}  // namespace brivok
