// Command-line shims in the bin folder beside the program (or the data root's
// bin), their record cli.json in the data root, and the CLI bin folder on the
// user PATH: the session's store and a marked block in the shell start files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/marked_block.hpp"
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

// The first bytes of every shim the program writes: what tells its own
// shims from the user's files.
inline constexpr std::string_view kCliShimHead = "#!/bin/sh\n# Brivok command:";
// The shim script. It runs, the first that exists: the installation's
// shipped server `server_exe`; in the venv of the data root `root` (of
// BRIVOK_ROOT when that is set where the shim runs) the console script
// bin/brivok through the venv's bin/python, else bin/python -m brivok.main
// when the venv holds that module. With no backend it says the backend is
// not installed, what it looked for and found (the server only when the
// build had one when the shim was written: a build from source has none;
// the venv missing, without its Python, or without the package) and how to
// install it, and exits with 127. The inherited
// Python variables are dropped; the backend's own ones and BRIVOK_ROOT are
// set.
std::string cli_shim_content(const fs::path& server_exe, const fs::path& root);
// Whether `path` is a shim the program wrote: a regular file (not a link)
// that begins with kCliShimHead.
bool is_own_cli_shim(const fs::path& path);

// Whether a PATH entry names `folder`: both without trailing "/", equal.
bool path_entry_matches(std::string_view entry, std::string_view folder);
// The entries of `value` that do not name `folder`, joined again.
std::string remove_path_entries(std::string_view value, std::string_view folder);

// What the shims run now, in the shim's order; an error naming the paths
// looked at when there is nothing.
Result<CliBackend> cli_backend_exe_path();
// cli.json of the data root; none when missing or not a valid record.
std::optional<CliConfig> read_cli_config();
// Puts `folder` on the user PATH store (the program's own entry there)
// unless an entry already names it. The error is the rule that refuses it,
// or why the store cannot be shared (then it is as it was).
Status add_to_user_path(const fs::path& folder);

// The shell start files a new terminal reads: the marked block that puts
// a folder on PATH (once, whatever else PATH holds), the files that get it,
// and what they put on PATH.
// The begin line also says what the file was before the block went in
// (`was`), so that taking the block out restores it byte for byte.
using StartFileWas = FileWas;
std::string path_start_block(const std::string& folder, StartFileWas was = StartFileWas::Plain);
// ~/.profile and ~/.bashrc, ~/.bash_profile and ~/.bash_login where they
// exist (a login bash reads them instead of ~/.profile), ~/.zshenv where the
// user has zsh (it is the login shell, or ~/.zshrc or ~/.zshenv exists).
// With `existing`, every one of them that is there, ~/.zshenv included.
std::vector<fs::path> shell_start_files(bool existing);
// Whether the start files a new terminal of the login shell reads all hold
// the block of `folder`.
bool start_files_put_on_path(const std::string& folder);

// Each registration records in cli.json (`added`) where its own entry for
// its folder is on the PATH: the start files with the block and the store
// with the entry that it wrote (a block the user had there already, or text
// that looks like one, is the user's). Without "add to PATH" it takes out
// what the registration before put there, and a bin folder that changed is
// taken out for the new one. The files that cannot be shared are left alone
// and named in the answer.
Result<std::string> register_cli(const std::vector<std::string>& commands, bool add_to_path);
CliStatus get_cli_status();
// Takes out the shims and everything the registration put on the PATH, by
// its record (a record of an earlier version lists no files: then the
// program's blocks for its folder wherever they are); the user's lines, and
// text of theirs that looks like the program's block, stay byte for byte.
Result<std::string> unregister_cli();
// After the data root changed: the registration recorded in the root now in
// use is written again, so its shims run this root's backend; a bin folder
// that moved with the root replaces the old one on the user PATH. Nothing
// when that root records no registration.
Status refresh_cli_registration();

}  // namespace brivok
