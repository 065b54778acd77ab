// The diagnostic bundle: a workspace's logs, bounded samples of the
// backend's debug and trace folders, its state files, the root logs and the
// interface's system information in one ZIP. Secret values are masked.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/paths.hpp"
#include "platform/zip_archive.hpp"

namespace brivok {

// Every non-folder path under `dir`, depth first in enumeration order
// (folder links followed once each); never fails.
std::vector<fs::path> zip_collect_dir(const fs::path& dir);

// Adds one regular file (links followed) as `entry_name`; anything else is
// skipped successfully.
Status zip_add_file(platform::ZipWriter& zip, const fs::path& path, const std::string& entry_name, std::time_t mtime);
// Adds the files of `dir` under `prefix`, newest first, within `budget` bytes.
Status zip_add_dir(platform::ZipWriter& zip, const fs::path& dir, const std::string& prefix, std::time_t mtime,
                   std::uint64_t budget);

Result<std::string> export_diagnostic_bundle(const std::string& workspace_id,
                                             const std::optional<std::string>& system_info_json,
                                             const std::optional<std::string>& dest_path);

}  // namespace brivok
