// Bodies of the shell openers: URLs, files with their default program, and
// an item shown in the file manager.
#pragma once

#include <string>

#include "core/result.hpp"

namespace brivok {

// Only http, https and mailto URLs are handed on.
Status open_external_url(const std::string& url);
Status open_file_with_default(const std::string& path);
Status show_item_in_folder(const std::string& path);

}  // namespace brivok
