// Workspace backups: export and import through the local backend, with a
// local ZIP writer and unpacker when the backend cannot be reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"

namespace brivok {

// The current UTC time as YYYYMMDD_HHMMSS (0 seconds before the epoch).
std::string format_compact_timestamp();
// The same for given seconds since the epoch.
std::string format_compact_timestamp(std::int64_t unix_secs);

// Appends every path under `folder` (folders too, each followed at once by
// its contents); folder links are followed, each folder is entered once.
void collect_files_recursive(const fs::path& folder, std::vector<fs::path>& list);

// Whether a file with this name relative to the workspace goes into a backup.
bool backup_includes(const std::string& relative_name, bool include_userdata, bool include_media);

Result<json> create_local_backup_zip(const std::string& workspace_id, const std::string& output_dir,
                                     bool include_userdata, bool include_media);

// Bounds of a local import against archives that expand without end.
struct ImportLimits {
  std::uint64_t max_entries = 200000;
  std::uint64_t max_total_bytes = 32ull << 30;  // 32 GiB unpacked
  // An entry above `ratio_floor_bytes` may expand at most `max_ratio` times
  // its compressed size (Deflate stays below 1033:1 by its nature); the
  // archive as a whole at most `max_ratio` times the bytes of the file (as
  // read while its data is written). Compressed sizes that add up to more
  // than the file refuse the archive before anything is written.
  std::uint64_t ratio_floor_bytes = 256ull << 20;
  std::uint64_t max_ratio = 2000;
  // Free space the import leaves on the workspace's file system.
  std::uint64_t min_free_bytes = 64ull << 20;
  // Checked before each entry and while it is written; off only in tests
  // that provoke a write failing for lack of space.
  bool check_free_space = true;
};

Result<json> restore_local_backup(const std::string& workspace_id, const std::string& zip_path,
                                  const ImportLimits& limits = {});

Result<json> export_workspace_backup(const std::string& workspace_id, const std::string& output_dir,
                                     bool include_userdata, bool include_media, std::uint16_t api_port);
Result<json> import_workspace_backup(const std::string& workspace_id, const std::string& zip_path,
                                     std::uint16_t api_port);

}  // namespace brivok
