// Workspaces: id rules, scaffold, .env and the API port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "data/paths.hpp"

namespace brivok {

inline constexpr std::uint16_t kDefaultApiPort = 18901;

// True for an id that create_workspace accepts (a single plain folder name).
bool is_valid_workspace_id(const std::string& id);
// resolve_workspace_dir after the id check; the error names the bad id.
Result<fs::path> checked_workspace_dir(const std::string& id);
// Creates data/, identity/, the .env header and the templates, each only when missing.
Status scaffold_workspace(const fs::path& workspace_dir);
// The API_PORT of the workspace's .env, none when absent or not a port.
std::optional<std::uint16_t> read_workspace_api_port(const fs::path& workspace_dir);
// The same, 18901 when none.
std::uint16_t workspace_api_port(const fs::path& workspace_dir);

}  // namespace brivok
