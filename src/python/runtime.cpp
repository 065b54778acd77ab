/*
 * Finds a Python interpreter for the program and prepares the environment the shipped runtime
 * needs. The shipped interpreter counts only after a probe run imports pip under
 * prepare_shipped_python_env, which first rewrites the runtime's ._pth file when it lacks the
 * expected entries and then sets PYTHONHOME and PYTHONPATH on a cleared environment. The
 * interpreter choice prefers a venv's own interpreter, then the data root's venv, then the shipped
 * one. Only the shipped one gets an explicit PYTHONPATH. A separate probe asks an interpreter,
 * within a time limit, whether the brivok package can be found.
 */
#include "python/runtime.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>

#include "data/paths.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/spawn.hpp"
#include "python/process.hpp"

namespace brivok::python {

namespace {
constexpr const char* kNoInterpreter =
    "未找到可用 Python 解释器（venv/bundled）。请重新安装 Brivok 以恢复内置 Python。";
constexpr const char* kShippedUnavailable =
    "安装包内置 Python 不可用。请重新安装 Brivok 以恢复 resources/brivok-server/_internal";

// Compares path components pairwise; the empty last component that a trailing separator gives
// `outer` is skipped, so "a/b/" still contains "a/b/c".
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}
}  // namespace

fs::path shipped_runtime_dir(const fs::path& server_dir) { return server_dir / "_internal"; }
fs::path shipped_interpreter(const fs::path& server_dir) { return shipped_runtime_dir(server_dir) / "python"; }

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool find_python_minor_version(const fs::path& runtime_dir, int minor) {
  // For minor 11 this checks python311.dll first, then any entry whose name starts with
  // "libpython3.11" and contains ".so", which also matches versioned names such as
  // libpython3.11.so.1.0.
  if (entry_exists(runtime_dir / ("python3" + std::to_string(minor) + ".dll"))) return true;
  std::error_code ec;
  fs::directory_iterator it(runtime_dir, ec);
  if (ec) return false;
  const std::string prefix = "libpython3." + std::to_string(minor);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = platform::path_text(it->path().filename());
    if (name.rfind(prefix, 0) == 0 && name.find(".so") != std::string::npos) return true;
  }
  return false;
}

std::vector<fs::path> shipped_pythonpath_entries(const fs::path& r) {
  std::vector<fs::path> entries;
  if (entry_exists(r / "base_library.zip")) entries.push_back(r / "base_library.zip");
  // The runtime folder itself always goes on the path; base_library.zip, Lib and DLLs are added
  // only when present, in that order.
  entries.push_back(r);
  if (is_folder(r / "Lib")) entries.push_back(r / "Lib");
  if (is_folder(r / "DLLs")) entries.push_back(r / "DLLs");
  return entries;
}

namespace {
void repair_path_file(const fs::path& r) {
  int minor = 0;
  // The lowest minor version from 8 to 15 that is found wins; when none is found, the path file is
  // left alone.
  for (int n = 8; n <= 15; ++n) {
    if (find_python_minor_version(r, n)) {
      minor = n;
      break;
    }
  }
  if (!minor) return;
  const std::string n = std::to_string(minor);
  fs::path pth = r / ("python3" + n + "._pth");
  auto text = platform::read_file(pth);
  // An existing file that can be read, is valid UTF-8 and already lists base_library.zip is kept;
  // any other state is rewritten.
  if (text.ok() && sanitize_utf8(*text) == *text && text->find("base_library.zip") != std::string::npos)
    return;
  std::string content;
  if (entry_exists(r / "base_library.zip")) content += "base_library.zip\n";
  if (entry_exists(r / ("python3" + n + ".zip"))) content += "python3" + n + ".zip\n";
  content += ".\n";
  if (is_folder(r / "Lib")) content += "Lib\n";
  if (is_folder(r / "DLLs")) content += "DLLs\n";
  // For a runtime with base_library.zip, python311.zip and Lib, the file holds "base_library.zip",
  // "python311.zip", ".", "Lib" and "import site", one per line.
  content += "import site\n";
  (void)platform::atomic_write_file(pth, content);  // a read-only installation stays as it is
}
}  // namespace

EnvMap prepare_shipped_python_env(const fs::path& r) {
  // The repair runs each time this environment is built, so each probe and shipped child sees the
  // rewritten path file wherever the write succeeded.
  repair_path_file(r);
  EnvMap env = cleared_environment();
  env["PYTHONHOME"] = r.native();
  auto joined = join_path_list(shipped_pythonpath_entries(r));
  // When the entries cannot be joined, PYTHONPATH stays unset instead of the call failing.
  if (joined.ok) env["PYTHONPATH"] = joined.value;
  return env;
}

std::optional<fs::path> find_shipped_python_in(const fs::path& server_dir) {
  if (!entry_exists(server_dir)) return std::nullopt;
  const fs::path candidates[] = {shipped_interpreter(server_dir)};
  for (const auto& cand : candidates) {
    if (!entry_exists(cand)) continue;
    platform::SpawnOptions opts;
    opts.argv = {cand.native(), "-c", "import pip; print(pip.__version__)"};
    opts.env = prepare_shipped_python_env(shipped_runtime_dir(server_dir));
    auto run = platform::run_capture(opts);
    // An interpreter that starts but cannot import pip, or exits non-zero for any other reason, is
    // treated as absent.
    if (run.ok() && run->exit_code == 0) return cand;
  }
  return std::nullopt;
}

std::optional<fs::path> find_shipped_python() { return find_shipped_python_in(resolve_shipped_server_dir()); }

std::optional<fs::path> locate_usable_python() {
  fs::path venv_py = resolve_venv_python(resolve_root_venv_dir());
  // For the venv interpreter only existence is checked; the shipped one must also pass its pip
  // probe.
  if (entry_exists(venv_py)) return venv_py;
  return find_shipped_python();
}

namespace {
std::atomic<std::chrono::milliseconds::rep> g_package_probe_limit_ms{5000};
}  // namespace

std::chrono::milliseconds package_probe_limit() { return std::chrono::milliseconds(g_package_probe_limit_ms.load()); }

void set_package_probe_limit_for_tests(std::chrono::milliseconds limit) { g_package_probe_limit_ms = limit.count(); }

PackageState probe_platform_package(const fs::path& interpreter, std::chrono::milliseconds limit) {
  if (!entry_exists(interpreter)) return PackageState::Unknown;
  // Exit code 3 (not 1, which an interpreter failing at start also gives)
  // means "not found".
  auto run = run_quiet_within(
      ChildCommand{interpreter,
                   {"-I", "-c", "import importlib.util, sys; sys.exit(0 if importlib.util.find_spec('brivok') else 3)"},
                   cleared_environment()},
      limit);
  // A failed start, a time-out and an interpreter ended by a signal all count as Unknown.
  if (!run.ok() || !WIFEXITED(*run)) return PackageState::Unknown;
  switch (WEXITSTATUS(*run)) {
    case 0:
      return PackageState::Installed;
    case 3:
      return PackageState::Missing;
    default:
      return PackageState::Unknown;
  }
}

Result<InterpreterChoice> build_shipped_pythonpath(const std::string& venv_dir) {
  fs::path own = resolve_venv_python(fs::path(venv_dir));
  if (entry_exists(own)) return InterpreterChoice{own, std::nullopt};
  auto found = locate_usable_python();
  if (!found) return err(kNoInterpreter);
  fs::path runtime = shipped_runtime_dir(resolve_shipped_server_dir());
  // Only an interpreter inside the shipped runtime folder gets the runtime's PYTHONPATH; one from
  // the data root's venv gets none.
  if (is_within(*found, runtime)) {
    auto joined = join_path_list(shipped_pythonpath_entries(runtime));
    if (!joined.ok) return err("构建 bundled PYTHONPATH 失败: " + joined.value);
    return InterpreterChoice{*found, sanitize_utf8(joined.value)};
  }
  return InterpreterChoice{*found, std::nullopt};
}

Result<BundledPythonInfo> install_bundled_python() {
  fs::path server = resolve_shipped_server_dir();
  auto py = find_shipped_python_in(server);
  if (!py) return err(kShippedUnavailable);
  BundledPythonInfo info;
  std::string p = platform::path_text(*py);
  info.pythonCommand = {p};
  info.pythonPath = p;
  info.installDir = platform::path_text(server);
  info.assetName = "bundled-internal";
  info.tag = "bundled";
  return info;
}

}  // namespace brivok::python
