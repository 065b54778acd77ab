// Trimming of Unicode white space at both ends of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace brivok {

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_view(std::string_view s);
inline std::string trim_unicode(std::string_view s) { return std::string(trim_unicode_view(s)); }

}  // namespace brivok
