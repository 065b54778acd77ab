// The data root and the fixed places in it and beside the program.
// Resolved afresh on every use: no cached value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brivok {

namespace fs = std::filesystem;

// Home folder joined with ".brivok" ("." as home when unknown).
fs::path default_root_dir();
// The home folder as default_root_dir finds it ("." when unknown).
fs::path home_folder();
// custom_root of root_config.json in the default root; warns on stderr for a
// file that cannot be parsed.
std::optional<std::string> read_root_config();
// BRIVOK_ROOT when it selects the root (set, not empty, UTF-8).
std::optional<fs::path> root_override();
// BRIVOK_ROOT, else an accessible custom root (the stored path as
// clean_typed_path takes it), else the default root.
fs::path resolve_root_dir();
fs::path resolve_workspace_dir(const std::string& id);  // root/workspaces/<id>, unchecked
fs::path resolve_workspaces_dir();
fs::path resolve_modules_dir();
fs::path resolve_logs_dir();
fs::path resolve_run_dir();
// "bin" beside the running executable.
fs::path resolve_cli_bin_dir();

// <folder of the program>/resources/brivok-server ("." for the folder when unknown).
fs::path resolve_shipped_server_dir();
// The shipped server executable in that folder.
fs::path resolve_shipped_server_exe();
inline constexpr const char* kShippedServerName = "brivok-server";
// <data root>/venv.
fs::path resolve_root_venv_dir();
// <venv>/bin/python.
fs::path resolve_venv_python(const fs::path& venv_dir);

}  // namespace brivok
