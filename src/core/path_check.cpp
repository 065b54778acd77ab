/*
 * Checks and resolves paths. is_path_text refuses any control character, is_typed_path_text checks
 * the trimmed text, and path_text_refusal words the error. real_location resolves a path name by
 * name, following symbolic links, and does not need the path to exist. clean_typed_path drops
 * empty and "." names and applies "..", resolving a link first only where ".." steps out of it.
 */
#include "core/path_check.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <deque>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace brivok {

bool is_path_text(std::string_view text) { return !has_control_character(text); }

bool is_typed_path_text(std::string_view text) { return is_path_text(trim_unicode_view(text)); }

std::string path_text_refusal(std::string_view text) {
  return "invalid value: string " + quoted_text(text) +
         ", expected a path without NUL or other control characters";
}

std::filesystem::path real_location(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = path;
  if (!abs.is_absolute()) {
    fs::path cwd = fs::current_path(ec);
    // When the current folder cannot be read, a relative path is taken from the root.
    abs = ec ? fs::path("/") / path : cwd / path;
  }
  std::deque<std::string> todo;
  for (const auto& part : abs.relative_path()) todo.push_back(part.string());
  // Every name in `cur` is resolved: no link in it.
  fs::path cur = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // ".." at the root stays at "/", since its parent_path is itself.
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / name;
    struct stat st {};
    // Links up to the system's own bound (40) are followed.
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ++links <= 40) {
      fs::path target = fs::read_symlink(next, ec);
      if (!ec && !target.empty()) {
        std::vector<std::string> parts;
        for (const auto& part : target.relative_path()) parts.push_back(part.string());
        // The target's names go before the remaining ones, and a relative target resolves from the
        // link's folder. With cur "/a" and target "../c", cur becomes "/c".
        todo.insert(todo.begin(), parts.begin(), parts.end());
        if (target.is_absolute()) cur = "/";
        continue;
      }
    }
    cur = std::move(next);
  }
  return cur;
}

std::filesystem::path clean_typed_path(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string& text = path.native();
  // Empty and relative paths come back unchanged.
  if (text.empty() || text.front() != '/') return path;
  std::vector<std::string> names;
  // The `<=` bound lets the last name, the one after the final "/", be read too.
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(pos, end - pos);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    pos = end + 1;
  }
  fs::path cur = "/";
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "..") {
      cur /= names[i];
      continue;
    }
    struct stat st {};
    // ".." after a link goes to the parent of the link's real location. For "/x/l/.." with /x/l
    // linking to /y/z, the result is "/y".
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char* real = ::realpath(cur.c_str(), nullptr);
      if (!real) {
        // When realpath fails, this ".." and every later name are appended unresolved.
        for (size_t j = i; j < names.size(); ++j) cur /= names[j];
        return cur;
      }
      cur = real;
      std::free(real);
    }
    // For a name that is not a link, ".." is a plain lexical parent.
    cur = cur.parent_path();
  }
  return cur;
}

}  // namespace brivok
