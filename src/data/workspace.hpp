// Workspaces: id rules, scaffold, .env and the API port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"

namespace brivok {

inline constexpr std::uint16_t kDefaultApiPort = 18901;

// The comment header of a new workspace's .env (five LF-ended lines).
inline constexpr std::string_view kEnvHeader =
    "# Brivok workspace environment (managed by Setup Center)\n"
    "#\n"
    "# - Only keys you explicitly set in Setup Center are written here.\n"
    "# - Clearing a value removes the key from this file.\n"
    "# - For the full template, see examples/.env.example\n";

// The id rules of create_workspace, applied to an already trimmed id; the
// error is the rule's message ("workspace id is empty", ...).
Status validate_workspace_id(const std::string& id);
// True for an id that create_workspace accepts (a single plain folder name).
bool is_valid_workspace_id(const std::string& id);
// A single folder name that stays in `workspaces`: not empty, not "." or "..",
// no "/", "\" or NUL. Ids listed by older installations need only this.
bool is_safe_workspace_folder_name(const std::string& id);
// resolve_workspace_dir after the id check (the creation rules, or a safe
// folder name); the error names the bad id.
Result<fs::path> checked_workspace_dir(const std::string& id);
// Creates data/, identity/, the .env header and the templates, each only when missing.
Status scaffold_workspace(const fs::path& workspace_dir);
// The API_PORT of the workspace's .env, none when absent or not a port.
std::optional<std::uint16_t> read_workspace_api_port(const fs::path& workspace_dir);
// The same, 18901 when none.
std::uint16_t workspace_api_port(const fs::path& workspace_dir);
// The API_PORT value of .env text (first API_PORT= line decides).
std::optional<std::uint16_t> parse_env_api_port(std::string_view env_text);

// Reads a file as UTF-8 text: missing gives "", invalid sequences become U+FFFD,
// any other failure gives "". Never fails.
std::string read_text_file_lossy(const fs::path& path);

// The lines of a text: cut at LF, a CR before the LF dropped with it, the
// piece after the last LF a line only when not empty.
std::vector<std::string> split_text_lines(std::string_view text);

// The workspace folder joined with a relative path that stays inside it:
// absolute, rooted ("/" or "\" first), drive-prefixed and ".." paths are refused.
Result<fs::path> validate_relative_path(const std::string& workspace_id, const std::string& relative_path);

// The new .env text after setting and clearing `entries` (a value blank after
// trimming clears its key); none when nothing is to be set or cleared.
std::optional<std::string> apply_env_entries(std::string_view old_text, const std::vector<EnvEntry>& entries);

// A path below a workspace folder with its links resolved: `root` is the
// folder's real path and `parts` the link-free components below it. A link
// is followed only while what it names stays inside the folder; one that
// leads out sets `outside` (at component `link_at`). `error` is the errno of
// a step that failed (0: none). `create` makes missing folders on the way
// (never the last component).
struct InsidePath {
  fs::path root;
  std::vector<std::string> parts;
  bool outside = false;
  size_t link_at = 0;
  int error = 0;
};
Result<InsidePath> resolve_inside_workspace(const fs::path& workspace_dir, const std::vector<std::string>& parts,
                                            bool create);

// ---- Command bodies -----------------------------------------------------------

Result<WorkspaceInfo> create_workspace(const std::string& id, const std::string& name, bool set_current);
Result<std::vector<WorkspaceInfo>> list_workspaces();
Status set_current_workspace(const std::string& id);
Result<std::string> workspace_read_file(const std::string& workspace_id, const std::string& relative_path);
// The two writers hold the data root's lock (lock_state_file) while they
// write: during a move of the root they wait, then write into the root in use.
Status workspace_write_file(const std::string& workspace_id, const std::string& relative_path,
                            const std::string& content);
Status workspace_update_env(const std::string& workspace_id, const std::vector<EnvEntry>& entries);

}  // namespace brivok
