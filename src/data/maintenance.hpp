// Factory reset, cleanup of an older environment and the environment check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"

namespace brivok {

// Removes a folder and everything in it; a missing path is success. When the
// plain recursive removal fails, write permission is added throughout and the
// removal tried again. Errors: "无法删除目录: {}".
Status force_remove_dir(const fs::path& path);
// Why a factory reset of the root in use would remove nothing: the program
// cannot tell its items from the user's there (see root_ownership). Asked
// before the backends are stopped, so a refused reset stops nothing.
std::optional<std::string> factory_reset_refusal();
// Removes the data root's working folders and its two main files;
// root_config.json and custom_root.txt stay. The caller asks
// factory_reset_refusal, then stops the backends and passes how many
// processes it stopped (named in the answer).
Result<std::string> factory_reset(std::size_t stopped_processes);
// Removes venv and/or runtime of the data root; stops at the first failure.
// Also serves the --clean-env switch.
Result<std::string> cleanup_old_environment(bool clean_venv, bool clean_runtime);
// Never fails.
EnvironmentCheck check_environment();

}  // namespace brivok
