#include "data/helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "platform/fsutil.hpp"
#include "platform/utf8.hpp"

namespace brivok {

std::vector<std::string_view> collect_split_parts(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> collect_process_args() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(platform::sanitize_utf8(all.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> collect_diagnostic_checks(const json& elements) {
  std::vector<std::string> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::reference_wrapper<const DiagnosticCheck>> collect_failed_checks(
    const std::vector<DiagnosticCheck>& checks) {
  std::vector<std::reference_wrapper<const DiagnosticCheck>> out;
  for (const auto& c : checks)
    if (c.status == "fail") out.push_back(std::cref(c));
  return out;
}

bool is_prerelease_version(std::string_view version) {
  std::string lower(version);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower.find("dev") != std::string::npos || lower.find("alpha") != std::string::npos;
}

std::vector<std::string> drop_prerelease_versions(const json& releases) {
  std::vector<std::string> keys;
  if (!releases.is_object()) return keys;
  for (auto it = releases.begin(); it != releases.end(); ++it)
    if (!is_prerelease_version(it.key())) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

namespace {

using DirId = std::pair<dev_t, ino_t>;

std::uint64_t dir_size(const std::filesystem::path& folder, std::set<DirId>& ancestors) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  DirId id{st.st_dev, st.st_ino};
  if (!ancestors.insert(id).second) return 0;  // a link back up the tree
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    struct stat est {};
    if (::stat(p.c_str(), &est) != 0) continue;  // unreadable or dangling: skipped
    if (S_ISREG(est.st_mode)) total += static_cast<std::uint64_t>(est.st_size);
    else if (S_ISDIR(est.st_mode)) total += dir_size(p, ancestors);
  }
  ancestors.erase(id);
  return total;
}

}  // namespace

std::uint64_t compute_dir_size(const std::filesystem::path& folder) {
  std::set<DirId> ancestors;
  return dir_size(folder, ancestors);
}

std::string wide_to_string(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        platform::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else {
        platform::append_utf8(out, 0xFFFD);  // the next unit is decoded on its own
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      platform::append_utf8(out, 0xFFFD);
    } else {
      platform::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace brivok
