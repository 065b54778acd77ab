#include "platform/user_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "core/text.hpp"

namespace brivok::platform {

namespace {

constexpr const char* kStoreName = "brivok.conf";
constexpr const char* kReference = "${PATH}";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The right-hand side of a PATH assignment line, if it is one.
std::optional<std::string> path_assignment(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string_view l(line);
  l.remove_prefix(i);
  if (l.starts_with("export ")) {
    l.remove_prefix(7);
    size_t j = l.find_first_not_of(" \t");
    if (j == std::string_view::npos) return std::nullopt;
    l.remove_prefix(j);
  }
  if (!l.starts_with("PATH=")) return std::nullopt;
  l.remove_prefix(5);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
  if (l.size() >= 2 && (l.front() == '"' || l.front() == '\'') && l.back() == l.front()) {
    l.remove_prefix(1);
    l.remove_suffix(1);
  }
  return std::string(l);
}

// The stored value without the leading reference to the inherited PATH.
std::string without_reference(const std::string& rhs) {
  for (std::string_view ref : {std::string_view("${PATH}"), std::string_view("$PATH")}) {
    if (rhs == ref) return {};
    if (rhs.size() > ref.size() && rhs.starts_with(ref) && rhs[ref.size()] == kPathListSeparator)
      return rhs.substr(ref.size() + 1);
  }
  return rhs;
}

// The store's record of a folder made for it, one line each, parents first:
// removing the store removes them again while they are empty.
constexpr std::string_view kMadeFolder = "# Brivok Desktop made this folder for this file: ";

// Creates the missing folders above `file`, adding each it makes to `made`.
Status make_parent_folders(const fs::path& file, std::vector<std::string>& made) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = file.parent_path(); !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return err(errno_text(errno));
    if (it->native().find('\n') == std::string::npos) made.push_back(it->native());
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);  // the answer of a name that is in the way
  if (ec) return err(error_text(ec));
  return ok_status();
}

}  // namespace

std::optional<fs::path> user_path_store_file() {
  fs::path config;
  if (auto x = get_env("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') config = *x;
  else if (auto h = home_dir()) config = *h / ".config";
  else return std::nullopt;
  return config / "environment.d" / kStoreName;
}

fs::path machine_path_store_file() { return "/etc/environment"; }

Result<PathStore> PathStore::open(PathScope scope, bool writable) {
  if (scope == PathScope::Machine) {
    if (writable) return err(errno_text(EACCES));
    return PathStore(scope, machine_path_store_file(), false);
  }
  auto file = user_path_store_file();
  if (!file) return err(errno_text(ENOENT));
  struct stat sb {};
  if (::stat(file->c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) return err(errno_text(S_ISDIR(sb.st_mode) ? EISDIR : EINVAL));
  return PathStore(scope, *file, writable);
}

Result<std::string> PathStore::read_value() const {
  auto text = read_file(file_);
  if (!text.ok()) return std::string();
  std::optional<std::string> rhs;
  for (const auto& line : split_lines(text.value()))
    if (auto r = path_assignment(line)) rhs = std::move(r);
  if (!rhs) return std::string();
  if (!is_valid_utf8(*rhs)) return err("not UTF-8 text");
  return without_reference(*rhs);
}

Status PathStore::write_value(const std::string& value) const {
  if (!writable_ || scope_ == PathScope::Machine) return err(errno_text(EACCES));
  if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return err("line break in value");
  std::vector<std::string> keep, made;
  auto old = read_file(file_);
  if (old.ok()) {
    for (auto& line : split_lines(old.value())) {
      if (line.starts_with(kMadeFolder)) {
        // Only a folder above the store: the record never names another.
        const std::string folder = line.substr(kMadeFolder.size());
        if (!folder.empty() && folder.front() == '/' && file_.native().starts_with(folder + "/"))
          made.push_back(folder);
      } else if (!path_assignment(line)) {
        keep.push_back(std::move(line));
      }
    }
  } else if (errno_text(ENOENT) != old.error()) {
    return err(old.error());
  }
  while (!keep.empty() && keep.back().find_first_not_of(" \t\r") == std::string::npos) keep.pop_back();
  if (!value.empty()) keep.push_back(std::string("PATH=") + kReference + kPathListSeparator + value);
  if (keep.empty()) {
    std::error_code ec;
    fs::remove(file_, ec);
    if (ec) return err(error_text(ec));
    // The folders made for the store go with it, deepest first, while empty.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return ok_status();
  }
  if (!old.ok())
    if (auto m = make_parent_folders(file_, made); !m.ok()) return m;
  std::string out;
  for (const auto& folder : made) out += std::string(kMadeFolder) + folder + "\n";
  for (const auto& line : keep) out += line + "\n";
  return atomic_write_file(file_, out);
}

bool path_entry_storable(const std::string& folder) {
  if (!is_valid_utf8(folder)) return false;
  for (char c : folder)
    if (c == kPathListSeparator || c == '$' || c == '\\' || c == '"' || c == '\'' || c == '`' || c == '\n' ||
        c == '\r' || c == '\0')
      return false;
  return true;
}

void broadcast_environment_change() {}

}  // namespace brivok::platform
