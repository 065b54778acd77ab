// The JSON value type of the whole program (keys keep their insertion order)
// and its two text forms.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace brivok {

using json = nlohmann::ordered_json;

// Compact form (everything sent to the page): no white space, UTF-8 as is,
// invalid UTF-8 replaced by U+FFFD.
inline std::string to_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
// Pretty form (the program's files): two-space indent, no final line break.
inline std::string to_pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// A caller's text as a JSON string literal inside an error text: control
// and direction characters escaped (escape_control_characters), invalid
// UTF-8 as U+FFFD.
inline std::string quoted_text(std::string_view text) {
  return escape_control_characters(to_compact(json(std::string(text))), ControlEscape::JsonQuoted);
}

}  // namespace brivok
