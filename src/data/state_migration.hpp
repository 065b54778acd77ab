// Start-up upgrade of state.json by its configVersion.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace brivok {

inline constexpr unsigned kCurrentConfigVersion = 1;

// Brings `state_path` to configVersion 1: version 0 is backed up to
// root_dir/state.json.backup-v0 and rewritten, a document without the key
// gets it; every other file is left untouched. Errors:
// "read state.json failed: {}", "parse state.json failed: {}",
// "serialize state.json failed: {}", "write state.json failed: {}".
Status migrate_state_json(const std::filesystem::path& state_path, const std::filesystem::path& root_dir);

// The launch step: migrates state.json of the data root in use and prints
// "Config migration error: {}" on standard error when that fails.
void migrate_state_file();

}  // namespace brivok
