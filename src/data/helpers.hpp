// Small list, text and folder helpers shared by several areas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.hpp"

namespace brivok {

// The pieces of `text` between separators, in order; empty pieces included
// ("3." gives "3" and ""). The pieces point into `text`.
std::vector<std::string_view> collect_split_parts(std::string_view text, char separator);

// The program's command-line arguments, the program path first.
std::vector<std::string> collect_process_args();

// The texts of the string elements of a JSON array, in order; every other
// element (and a value that is not an array) is skipped.
std::vector<std::string> collect_diagnostic_checks(const json& elements);

// The checks whose status is exactly "fail", in input order, as references.
std::vector<std::reference_wrapper<const DiagnosticCheck>> collect_failed_checks(
    const std::vector<DiagnosticCheck>& checks);

// A development or spelled-out alpha release: the lower-cased version text
// contains "dev" or "alpha".
bool is_prerelease_version(std::string_view version);

// The keys of a sorted map without pre-releases, in ascending key order.
template <class V>
std::vector<std::string> drop_prerelease_versions(const std::map<std::string, V>& releases) {
  std::vector<std::string> out;
  for (const auto& [key, value] : releases)
    if (!is_prerelease_version(key)) out.push_back(key);
  return out;
}
// The same for the keys of a JSON object (sorted byte-wise first).
std::vector<std::string> drop_prerelease_versions(const json& releases);

// Total size of the regular files below `folder`, links followed; 0 for a
// folder that cannot be read. Ends on folder-link cycles.
std::uint64_t compute_dir_size(const std::filesystem::path& folder);

// Decodes exactly the given UTF-16 units; unpaired surrogates become U+FFFD,
// a NUL unit becomes U+0000.
std::string wide_to_string(std::u16string_view units);

}  // namespace brivok
