/*
 * Checks input before passing it to the platform opener: a URL must carry an http, https or mailto
 * scheme, and a file or item must exist by stat. Each platform error comes back wrapped with a
 * prefix naming the action that failed.
 */
#include "data/shell_open.hpp"

#include <sys/stat.h>

#include "core/text.hpp"
#include "platform/opener.hpp"

namespace brivok {

namespace {

bool allowed_url(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme += c;
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool path_exists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

}  // namespace

Status open_external_url(const std::string& url) {
  if (!allowed_url(url)) return err("Failed to open URL: only http, https and mailto URLs can be opened");
  if (auto st = platform::desktop_open(url); !st.ok()) return err("Failed to open URL: " + st.error());
  return ok_status();
}

Status open_file_with_default(const std::string& path) {
  if (!path_exists(path)) return err("File does not exist: " + escape_control_characters(path));
  if (auto st = platform::desktop_open(path); !st.ok()) return err("Failed to open file: " + st.error());
  return ok_status();
}

Status show_item_in_folder(const std::string& path) {
  if (!path_exists(path)) return err("Path does not exist: " + escape_control_characters(path));
  if (auto st = platform::reveal_in_file_manager(path); !st.ok()) return err("Failed to open explorer: " + st.error());
  return ok_status();
}

}  // namespace brivok
