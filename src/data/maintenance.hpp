// Factory reset, cleanup of an older environment and the environment check.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"

namespace brivok {

// Removes a folder and everything in it; a missing path is success. When the
// plain recursive removal fails, write permission is added throughout and the
// removal tried again. Errors: "无法删除目录: {}".
Status force_remove_dir(const fs::path& path);
// Removes the data root's working folders and its two main files;
// root_config.json and custom_root.txt stay. The caller stops the backends
// first and passes how many processes it stopped (named in the answer).
Result<std::string> factory_reset(std::size_t stopped_processes);
// Removes venv and/or runtime of the data root; stops at the first failure.
// Also serves the --clean-env switch.
Result<std::string> cleanup_old_environment(bool clean_venv, bool clean_runtime);
// Never fails.
EnvironmentCheck check_environment();

}  // namespace brivok
