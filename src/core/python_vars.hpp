// The environment variables of Python children, shared by the program's own
// child processes and the command shims it writes for the user.
#pragma once

#include <array>
#include <utility>

namespace brivok {

// The inherited variables every Python child (but the version probes) drops.
inline constexpr std::array<const char*, 13> kClearedPythonVars = {
    "PYTHONPATH",   "PYTHONHOME",        "PYTHONSTARTUP",   "VIRTUAL_ENV",   "CONDA_PREFIX",
    "CONDA_DEFAULT_ENV", "CONDA_SHLVL",  "CONDA_PYTHON_EXE", "PIP_TARGET",   "PIP_PREFIX",
    "PIP_USER",     "PIP_INDEX_URL",     "PIP_REQUIRE_VIRTUALENV"};

// The UTF-8 pair.
inline constexpr std::array<std::pair<const char*, const char*>, 2> kUtf8PythonVars = {{
    {"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}}};

// What the backend server gets after the UTF-8 pair.
inline constexpr std::array<std::pair<const char*, const char*>, 2> kServerOutputVars = {{
    {"PYTHONUNBUFFERED", "1"}, {"NO_COLOR", "1"}}};

}  // namespace brivok
