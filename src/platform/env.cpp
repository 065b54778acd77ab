/*
 * Reads and sets the process environment, and finds the user's home folder and this executable's
 * path. Names set through set_own_env go into one list kept for the whole process, so
 * environment_map can leave them out when a child's environment is built.
 */
#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace brivok::platform {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

std::vector<std::string>& own_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_own_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) return;
  // A name is recorded only after setenv succeeds, and only once, so setting the same name again
  // adds no second entry.
  if (!is_own_env(name)) own_names().emplace_back(name);
}

bool is_own_env(std::string_view name) {
  for (const auto& n : own_names())
    if (n == name) return true;
  return false;
}

std::map<std::string, std::string> environment_map() {
  std::map<std::string, std::string> m;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Entries with no '=' are skipped, and so are those with an empty name: for "=x" the '=' sits
    // at index 0.
    if (eq == std::string::npos || eq == 0) continue;
    if (is_own_env(std::string_view(kv).substr(0, eq))) continue;
    // emplace keeps the first value when a name repeats in environ.
    m.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return m;
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace brivok::platform
