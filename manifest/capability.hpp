// What the page may call of the framework's own commands and plugins, from
// which windows, and with which scopes. The program's named commands are not
// in this table: every window of the program's own origin may call them.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivok::capability {

// A command key is "<plugin>:<command>", e.g. "window:set_focus".
struct Caller {
  std::string window_label;
  bool local = false;  // the page comes from the program's own origin
};

// "Command {key} not allowed by ACL" unless a grant matches.
Status check(std::string_view key, const Caller& caller);
bool is_allowed_key(std::string_view key);

// The HTTP plugin's scope, the patterns "http://127.0.0.1", "http://127.0.0.1:*",
// "http://localhost" and "http://localhost:*": plain http to exactly one of
// the two hosts, no credentials, an optional numeric port, then anything
// after "/", "?" or "#".
// Refusal: "url not allowed on the configured scope: {url}".
Status check_http_url(std::string_view url);

// The file-system plugin's scope: empty at start; paths the user picked in a
// save dialog are admitted while the program runs. Paths are compared in
// their lexically normal form, and that form is the one to hand to the
// system: a "name/.." whose name is a link would otherwise reach another
// file than the one compared. The paths come through the argument door
// (no NUL or other control character).
class FsScope {
 public:
  void admit(const std::string& path);
  // The admitted path to act on (normal form), or "forbidden path: {path}"
  // for a path nothing admitted.
  Result<std::string> check(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> admitted_;
};
FsScope& fs_scope();

}  // namespace brivok::capability
