#include "manifest/capability.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "core/text.hpp"

namespace brivok::capability {

namespace {

// Keyed by plugin name, with std::less<> so find takes a string_view without building a
// std::string; the static is built once, on the first call.
const std::map<std::string, std::vector<std::string>, std::less<>>& allowed() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
               "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "close", "create", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "set_focus", "set_position",
                  "set_size", "set_theme", "theme", "title"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"fs", {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
              "read_text_file_lines_next", "write", "write_file", "write_text_file"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return table;
}

// Window-label patterns of every grant.
const std::vector<std::string>& window_patterns() {
  static const std::vector<std::string> w = {"main", "org-editor-popup"};
  return w;
}

// Glob match with "*" and "?".
bool glob(std::string_view pat, std::string_view s) {
  // star keeps the last '*' seen in the pattern and mark the spot in s it has swallowed up to; on
  // a mismatch p returns just past that star and the star takes one more character, so glob("a*c",
  // "abbc") retries at each b until c lines up.
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

bool is_allowed_key(std::string_view key) {
  // Keys have the form "plugin:command", split at the first colon, so "fs:open" looks up "fs" then
  // "open"; a key without a colon is refused.
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  auto it = allowed().find(key.substr(0, colon));
  if (it == allowed().end()) return false;
  std::string_view cmd = key.substr(colon + 1);
  // Exact, case-sensitive match in a short vector.
  return std::find(it->second.begin(), it->second.end(), cmd) != it->second.end();
}

Status check(std::string_view key, const Caller& caller) {
  // All three must hold; neither window pattern has a wildcard, so only the labels "main" and
  // "org-editor-popup" pass.
  bool granted = is_allowed_key(key) && caller.local &&
                 std::any_of(window_patterns().begin(), window_patterns().end(),
                             [&](const std::string& p) { return glob(p, caller.window_label); });
  // The key is escaped before it goes into the message, since it comes from the caller.
  if (!granted) return err("Command " + escape_control_characters(key) + " not allowed by ACL");
  return ok_status();
}

Status check_http_url(std::string_view url) {
  auto refuse = [&] { return err("url not allowed on the configured scope: " + escape_control_characters(url)); };
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return refuse();
  std::string_view rest = url.substr(kScheme.size());
  // With none of "/?#" present, end is npos and the whole rest is the authority.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host = authority;
  // The first colon splits host from port; "localhost:" with an empty port, or a port longer than
  // five characters or containing a non-digit, is refused.
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse();
  }
  // Compared exactly, like the scope's patterns: "*" stands only for the port.
  if (host != "127.0.0.1" && host != "localhost") return refuse();
  return ok_status();
}

void FsScope::admit(const std::string& path) {
  std::lock_guard lk(mu_);
  // Stored lexically normalized, so "/a/./b" and "/a/b" are one entry; symlinks are not resolved.
  admitted_.insert(std::filesystem::path(path).lexically_normal().string());
}

Result<std::string> FsScope::check(const std::string& path) const {
  // Normalized the same way as in admit; a relative path is refused even when its normalized form
  // was admitted, and on success the normalized form is returned.
  std::string norm = std::filesystem::path(path).lexically_normal().string();
  std::lock_guard lk(mu_);
  if (std::filesystem::path(path).is_absolute() && admitted_.count(norm)) return norm;
  return err("forbidden path: " + escape_control_characters(path));
}

FsScope& fs_scope() {
  // Allocated once and never deleted, so the instance stays usable during static destruction.
  static FsScope* s = new FsScope();
  return *s;
}

}  // namespace brivok::capability
