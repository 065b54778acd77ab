// Command-line shims in the bin folder beside the program, their record
// cli.json in the data root, and the CLI bin folder on the user PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "data/records.hpp"

namespace brivok {

namespace fs = std::filesystem;

// ASCII letters, digits, "-" and "_", at least one character: the name is
// the shim's whole file name.
bool valid_cli_name(std::string_view name);
// <bin folder>/<name>.
fs::path resolve_cli_shim_path(const fs::path& bin_dir, const std::string& name);
// The fixed shim script: runs resources/brivok-server/brivok-server of the
// shim folder's parent with all its arguments.
const std::string& cli_shim_content();

// Whether a PATH entry names `folder`: both without trailing "/", equal.
bool path_entry_matches(std::string_view entry, std::string_view folder);
// The entries of `value` that do not name `folder`, joined again.
std::string remove_path_entries(std::string_view value, std::string_view folder);

// The shipped server executable, else the data root's venv python.
Result<fs::path> cli_backend_exe_path();
// cli.json of the data root; none when missing or not a valid record.
std::optional<CliConfig> read_cli_config();
// Appends `folder` to the user PATH unless an entry already names it.
Status add_to_user_path(const fs::path& folder);

Result<std::string> register_cli(const std::vector<std::string>& commands, bool add_to_path);
CliStatus get_cli_status();
Result<std::string> unregister_cli();

}  // namespace brivok
