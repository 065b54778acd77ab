/*
 * Finds the user's folders: known_folder first asks user_dir for the XDG entry in user-dirs.dirs,
 * which lives under an absolute XDG_CONFIG_HOME or else under ~/.config, and otherwise falls back
 * to the usual name in the home folder. downloads_dir, created_downloads_dir and downloads_target
 * each build on the one before: a second fallback, then creating the folder, then joining a file
 * name. An unknown home folder and an unreadable or unmatched user-dirs.dirs end in nullopt or the
 * "Cannot determine" error.
 */
#include "platform/known_folders.hpp"

#include <string>

#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok::platform {

namespace {

// XDG_<NAME>_DIR from user-dirs.dirs: "$HOME/..." or an absolute path, in
// double quotes with backslash escapes.
std::optional<fs::path> user_dir(const char* key, const std::optional<fs::path>& home) {
  fs::path config;
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls back to home/.config,
  // and with neither there is nothing to read.
  if (auto x = get_env("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') config = *x;
  else if (home) config = *home / ".config";
  else return std::nullopt;
  auto text = read_file(config / "user-dirs.dirs");
  if (!text.ok()) return std::nullopt;
  const std::string prefix = std::string(key) + "=";
  size_t pos = 0;
  const std::string& s = text.value();
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(pos, end - pos);
    pos = end + 1;
    size_t b = line.find_first_not_of(" \t");
    // Leading blanks are skipped and lines for other keys are passed over; a line whose value is
    // unquoted or unusable is skipped too, so the first usable line for the key wins.
    if (b == std::string::npos || line.compare(b, prefix.size(), prefix) != 0) continue;
    std::string v = line.substr(b + prefix.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    std::string raw = v.substr(1, v.size() - 2), val;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      val += raw[i];
    }
    if (val.starts_with("$HOME")) {
      if (!home) continue;
      std::string rest = val.substr(5);
      // Only "$HOME" alone or followed by a slash is taken, so "$HOMEX/a" is skipped; stripping
      // the slashes keeps home / rest from treating "/Dl" as absolute and dropping the home part.
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? *home : *home / rest;
    }
    // Any other value must be an absolute path; a relative one is ignored.
    if (!val.empty() && val.front() == '/') return fs::path(val);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> known_folder(KnownFolder which) {
  auto home = home_dir();
  switch (which) {
    case KnownFolder::Profile:
      return home;
    case KnownFolder::Downloads:
      if (auto d = user_dir("XDG_DOWNLOAD_DIR", home)) return d;
      if (home) return *home / "Downloads";
      return std::nullopt;
    case KnownFolder::Desktop:
      if (auto d = user_dir("XDG_DESKTOP_DIR", home)) return d;
      if (home) return *home / "Desktop";
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> downloads_dir() {
  if (auto d = known_folder(KnownFolder::Downloads)) return d;
  if (auto p = known_folder(KnownFolder::Profile)) return *p / "Downloads";
  return std::nullopt;
}

Result<fs::path> created_downloads_dir() {
  auto downloads = downloads_dir();
  if (!downloads) return err("Cannot determine Downloads directory");
  std::error_code ec;
  // An existing folder is no error; ec is set only when creation fails, for example when a file
  // stands at that name.
  fs::create_directories(*downloads, ec);
  if (ec) return err("Cannot create Downloads dir: " + error_text(ec));
  return *downloads;
}

Result<fs::path> downloads_target(const std::string& file_name) {
  auto dir = created_downloads_dir();
  if (!dir.ok()) return err(dir.error());
  return dir.value() / file_name;
}

}  // namespace brivok::platform
