// Command-line shims in the bin folder beside the program (or the data root's
// bin), their record cli.json in the data root, and the CLI bin folder on the
// user PATH.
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
// The folder registration writes the shims into: "bin" beside the program,
// or the data root's "bin" where the program's folder cannot be written (a
// system-wide install).
fs::path choose_cli_bin_dir();

// What a shim runs, the user's arguments after `args`.
struct CliBackend {
  fs::path program;
  std::vector<std::string> args;
  std::string display() const;  // the command line as one text
};

// The shim script. It runs, the first that exists: the installation's
// shipped server `server_exe`; in the venv of the data root `root` (of
// BRIVOK_ROOT when that is set where the shim runs) the console script
// bin/brivok, else bin/python -m brivok.main. The inherited Python variables
// are dropped; the backend's own ones and BRIVOK_ROOT are set.
std::string cli_shim_content(const fs::path& server_exe, const fs::path& root);

// Whether a PATH entry names `folder`: both without trailing "/", equal.
bool path_entry_matches(std::string_view entry, std::string_view folder);
// The entries of `value` that do not name `folder`, joined again.
std::string remove_path_entries(std::string_view value, std::string_view folder);

// What the shims run now, in the shim's order; an error naming the paths
// looked at when there is nothing.
Result<CliBackend> cli_backend_exe_path();
// cli.json of the data root; none when missing or not a valid record.
std::optional<CliConfig> read_cli_config();
// Appends `folder` to the user PATH unless an entry already names it.
Status add_to_user_path(const fs::path& folder);

Result<std::string> register_cli(const std::vector<std::string>& commands, bool add_to_path);
CliStatus get_cli_status();
Result<std::string> unregister_cli();
// After the data root changed: the registration recorded in the root now in
// use is written again, so its shims run this root's backend; a bin folder
// that moved with the root replaces the old one on the user PATH. Nothing
// when that root records no registration.
Status refresh_cli_registration();

}  // namespace brivok
