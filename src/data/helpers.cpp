/*
 * Small standalone helpers: splitting text, reading the process arguments, filtering diagnostic
 * checks and release versions, summing a folder's file sizes, and decoding UTF-16 into UTF-8.
 */
#include "data/helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "platform/fsutil.hpp"
#include "core/text.hpp"

namespace brivok {

// There is always at least one part: "a,,b" gives a, empty, b; "" gives one empty part; and a
// trailing separator adds an empty last part. Parts view into text, which must outlive them.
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
  // Arguments are NUL-terminated; the last NUL leaves start at the end, so no empty extra argument
  // is made. An unreadable file gives no arguments.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(sanitize_utf8(all.substr(start, end - start)));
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
  // The results refer into checks and are valid only while it stays unchanged.
  for (const auto& c : checks)
    if (c.status == "fail") out.push_back(std::cref(c));
  return out;
}

bool is_prerelease_version(std::string_view version) {
  std::string lower(version);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // A substring test, so "1.0-DEV2" and "2.0alpha" both count as prereleases.
  return lower.find("dev") != std::string::npos || lower.find("alpha") != std::string::npos;
}

std::vector<std::string> drop_prerelease_versions(const json& releases) {
  std::vector<std::string> keys;
  if (!releases.is_object()) return keys;
  for (auto it = releases.begin(); it != releases.end(); ++it)
    if (!is_prerelease_version(it.key())) keys.push_back(it.key());
  // Plain string order, so "10.0" sorts before "9.0".
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::uint64_t compute_dir_size(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  platform::walk_tree(folder, [&](const std::filesystem::path&, const struct stat* st) {
    // Only entries reported as regular files count.
    if (st && S_ISREG(st->st_mode)) total += static_cast<std::uint64_t>(st->st_size);
  });
  return total;
}

std::string wide_to_string(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else {
        append_utf8(out, 0xFFFD);  // the next unit is decoded on its own
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high one before it becomes U+FFFD.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace brivok
