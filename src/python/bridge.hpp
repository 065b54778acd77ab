// The bridge module runner: `python -m brivok.setup_center.bridge <sub> ...`
// once per command, answering its trimmed standard output.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace brivok::python {

inline constexpr const char* kBridgeModule = "brivok.setup_center.bridge";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

Result<std::string> run_python_module(const std::string& venv_dir, const std::string& module,
                                      const std::vector<std::string>& args, const EnvPairs& extra_env);

// Appends flag and value when the value is present (an empty text counts).
void add_optional_flag(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value);

// "--workspace-dir" and the workspace folder of `workspace_id` (checked id).
Result<std::vector<std::string>> workspace_args(const std::string& workspace_id);

}  // namespace brivok::python
