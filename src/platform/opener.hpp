// Handing URLs, files and folders to the desktop: xdg-open, and the file
// manager's ShowItems over D-Bus. Never through a shell.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace brivok::platform {

// Starts `xdg-open TARGET` and does not wait for it. The error is the
// system's text when the program cannot be started.
Status desktop_open(const std::string& target);
// Shows the item selected in the file manager (org.freedesktop.FileManager1
// ShowItems through gdbus); when that is not available, opens the folder
// that holds the item with xdg-open.
Status reveal_in_file_manager(const std::filesystem::path& item);
// file:// URI of an absolute path, percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace brivok::platform
