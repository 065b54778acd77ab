// The environment of every Python child process: inherited Python, conda and
// pip variables dropped, the UTF-8 pair, and PYTHONPATH / PYTHONHOME where the
// interpreter choice asks for them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/python_vars.hpp"

namespace brivok::python {

namespace fs = std::filesystem;

using EnvMap = std::map<std::string, std::string>;

// Removes the cleared variables from `env` (names compared ignoring case).
void clear_python_env(EnvMap& env);
// PYTHONUTF8=1 and PYTHONIOENCODING=utf-8.
void set_utf8_pair(EnvMap& env);

// The program's own environment with the Python variables cleared.
EnvMap cleared_environment();

// Backend server: cleared, UTF-8 pair, PYTHONUNBUFFERED=1, NO_COLOR=1; no
// PYTHONPATH, no PYTHONHOME. The caller adds the server's own variables.
EnvMap server_child_env();

// Bridge module, pip install steps, the verify run and the package version
// query: cleared, UTF-8 pair, PYTHONPATH when given.
EnvMap utf8_child_env(const std::optional<std::string>& pythonpath);

// pip uninstall: cleared and PYTHONPATH when given; no UTF-8 pair.
EnvMap plain_child_env(const std::optional<std::string>& pythonpath);

// Path list with the platform rule (':' between entries). An entry that holds
// the separator cannot be represented: the error names it.
struct JoinResult {
  bool ok = false;
  std::string value;  // the joined list, or the error text
};
JoinResult join_path_list(const std::vector<fs::path>& entries);

}  // namespace brivok::python
