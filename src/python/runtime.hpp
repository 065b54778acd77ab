// The shipped Python runtime (`_internal` in the shipped server folder), the
// data root's virtual environment, and the interpreter choice for work inside
// a virtual environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "data/paths.hpp"
#include "core/result.hpp"
#include "data/records.hpp"
#include "python/child_env.hpp"

namespace brivok::python {

// Layout.
fs::path shipped_runtime_dir(const fs::path& server_dir);   // <server>/_internal
fs::path shipped_interpreter(const fs::path& server_dir);   // <server>/_internal/python

// True when metadata can be read for the path (links followed).
bool entry_exists(const fs::path& p);
bool is_folder(const fs::path& p);

// Whether minor version N of Python 3 is present in the runtime folder
// (python3N.dll, or an entry named libpython3.N*.so*).
bool find_python_minor_version(const fs::path& runtime_dir, int minor);

// The entries of PYTHONPATH for the shipped runtime, in order.
std::vector<fs::path> shipped_pythonpath_entries(const fs::path& runtime_dir);

// Repairs the runtime's path file when needed and answers the program's
// environment, cleared, with PYTHONHOME and PYTHONPATH for the runtime.
// Never fails.
EnvMap prepare_shipped_python_env(const fs::path& runtime_dir);

// The shipped interpreter when present and its pip imports; probes by running it.
std::optional<fs::path> find_shipped_python_in(const fs::path& server_dir);
std::optional<fs::path> find_shipped_python();

// The data root's venv interpreter when it exists, else the shipped one.
std::optional<fs::path> locate_usable_python();

// How long probe_platform_package waits for its answer unless told
// otherwise: 5 s.
std::chrono::milliseconds package_probe_limit();
// Sets that limit, so that tests whose outcome must not depend on the
// machine's load wait for the answer as long as for any state. The program
// never calls it.
void set_package_probe_limit_for_tests(std::chrono::milliseconds limit);

// Whether the platform package `brivok` is installed for a venv's
// interpreter: the interpreter itself is asked (isolated mode, so neither the
// working folder nor inherited variables count), and finds the package
// without importing it. Unknown when it cannot be started, fails otherwise
// or does not answer within `limit`.
enum class PackageState { Installed, Missing, Unknown };
PackageState probe_platform_package(const fs::path& interpreter,
                                    std::chrono::milliseconds limit = package_probe_limit());

struct InterpreterChoice {
  fs::path interpreter;
  std::optional<std::string> pythonpath;
};
// The interpreter for work in `venv_dir`: its own, else the data root's venv,
// else the shipped runtime with its PYTHONPATH.
Result<InterpreterChoice> build_shipped_pythonpath(const std::string& venv_dir);

// install_bundled_python: reports the shipped runtime.
Result<BundledPythonInfo> install_bundled_python();

}  // namespace brivok::python
