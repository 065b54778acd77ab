/*
 * Creates a venv with the shipped interpreter, and installs or removes packages in a venv with pip
 * while streaming pip's output as events. pip_install runs three steps in order: a best-effort
 * upgrade of pip, setuptools and wheel; the install of the requested spec, whose failure ends the
 * call with the tail of the log; and a verification that imports brivok and its setup_center
 * bridge and reads the version. Every pip step uses the interpreter chosen by
 * build_shipped_pythonpath and runs inside a RootJob begun on that interpreter's environment
 * folder.
 */
#include "python/venv_pip.hpp"

#include <sys/wait.h>

#include "core/text.hpp"
#include "data/root_users.hpp"
#include "platform/fsutil.hpp"
#include "python/index_settings.hpp"
#include "python/process.hpp"
#include "python/runtime.hpp"
#include "python/step_runner.hpp"

namespace brivok::python {

namespace {
constexpr const char* kVerifyProgram =
    "import brivok; import brivok.setup_center.bridge; print(getattr(brivok,'__version__',''))";

// The environment pip writes into: the folder that holds the interpreter's bin folder.
fs::path environment_of(const InterpreterChoice& choice) { return choice.interpreter.parent_path().parent_path(); }

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

PipInstallEvent pip_stage_event(const std::string& stage, std::uint8_t percent) {
  PipInstallEvent e;
  e.kind = "stage";
  e.stage = stage;
  e.percent = percent;
  return e;
}

PipInstallEvent pip_line_event(const std::string& text) {
  PipInstallEvent e;
  e.kind = "line";
  e.text = text;
  return e;
}

std::string trusted_host_of(const std::string& index) {
  auto p = index.find("//");
  if (p == std::string::npos) return "";
  std::string rest = index.substr(p + 2);
  auto q = rest.find("//");
  if (q != std::string::npos) rest = rest.substr(0, q);
  return rest.substr(0, rest.find('/'));
}

std::vector<std::string> index_args(const std::string& index) {
  std::vector<std::string> a = {"-i", index};
  std::string host = trusted_host_of(index);
  // An https index is verified by its certificate: trusting its host would
  // switch that check off. Only a plain-http index needs the exemption.
  if (!host.empty() && index.rfind("http://", 0) == 0) {
    a.push_back("--trusted-host");
    a.push_back(host);
  }
  return a;
}

std::string output_tail(const std::string& log) {
  constexpr size_t kTail = 6000;
  if (log.size() <= kTail) return log;
  size_t start = log.size() - kTail;
  while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) ++start;
  return log.substr(start);
}

Result<std::string> create_venv(const std::string& venv_dir) {
  fs::path dir(venv_dir);
  std::error_code ec;
  // An existing interpreter means the venv is already in place: the folder is answered and nothing
  // is run.
  if (entry_exists(resolve_venv_python(dir))) return platform::path_text(dir);
  // An existing empty folder (one the user chose or made) takes the venv.
  const bool empty_folder = fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec;
  // The error state from the checks above is cleared, so it cannot mask the next check.
  ec.clear();
  if (!empty_folder && fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) {
    // Something is there but no interpreter: a folder half made by an
    // interrupted run, or a file. Creating over it would hide the problem.
    return err("venv 目录已存在但不完整（缺少 " + platform::shown_path(resolve_venv_python(dir)) +
               "），请删除该目录后重试: " + platform::shown_path(dir));
  }
  // The job object lives until the function returns, so it spans the venv creation run.
  auto job = RootJob::begin("创建 venv", dir);
  if (!job.ok()) return err(job.error());
  fs::path server = resolve_shipped_server_dir();
  auto py = find_shipped_python_in(server);
  if (!py) return err("安装包内置 Python 不可用，请重新安装 Brivok");
  // The venv module of the shipped interpreter makes the venv under the prepared runtime
  // environment, and its output goes straight to the program's own streams.
  ChildCommand cmd{*py, {"-m", "venv", venv_dir}, prepare_shipped_python_env(shipped_runtime_dir(server))};
  auto st = run_inherited(cmd);
  if (!st.ok()) return err("failed to create venv: " + st.error());
  // Any non-zero exit or signal is reported only as "venv creation failed"; the child's output has
  // already gone to the program's streams.
  if (WIFEXITED(*st) && WEXITSTATUS(*st) == 0) return platform::path_text(dir);
  return err("venv creation failed");
}

Result<std::string> pip_install(const std::string& venv_dir, const std::string& package_spec,
                                const std::optional<std::string>& index_url, const PipEventSink& emit) {
  auto choice = build_shipped_pythonpath(venv_dir);
  if (!choice.ok()) return err(choice.error());
  auto job = RootJob::begin("pip install " + escape_control_characters(package_spec), environment_of(*choice));
  if (!job.ok()) return err(job.error());
  const std::string index = index_url ? *index_url : default_pip_index();
  const auto idx = index_args(index);
  // One environment, carrying the chosen PYTHONPATH when the shipped runtime is used, serves the
  // upgrade, install and verify steps.
  const EnvMap env = utf8_child_env(choice->pythonpath);
  auto on_chunk = [&](const std::string& text) { emit(pip_line_event(text)); };

  std::string log;
  emit(pip_stage_event("升级 pip（best-effort）", 40));
  {
    std::vector<std::string> args = {"-m", "pip", "install", "-U", "pip", "setuptools", "wheel"};
    args.insert(args.end(), idx.begin(), idx.end());
    (void)run_logged_steps(ChildCommand{choice->interpreter, args, env}, "pip upgrade (best-effort)", log, on_chunk);
  }

  emit(pip_stage_event("安装 brivok（pip）", 70));
  {
    std::vector<std::string> args = {"-m", "pip", "install", "-U", package_spec};
    args.insert(args.end(), idx.begin(), idx.end());
    auto code = run_logged_steps(ChildCommand{choice->interpreter, args, env}, "pip install", log, on_chunk);
    if (!code.ok()) return err(code.error());
    if (*code != 0)
      return err("pip install failed: " + std::to_string(*code) + "\n\n--- output tail ---\n" + output_tail(log));
  }

  emit(pip_stage_event("验证安装", 95));
  emit(pip_line_event("\n=== verify ===\n"));
  // Verification output is captured, not streamed: on success only the OK line and the version
  // reach the events.
  auto verify = run_captured(ChildCommand{choice->interpreter, {"-c", kVerifyProgram}, env});
  if (!verify.ok()) return err("verify brivok failed: " + verify.error());
  std::string out = sanitize_utf8(verify->out);
  if (!verify->success()) {
    return err(
        "brivok 已安装，但缺少 Setup Center 所需模块（brivok.setup_center.bridge）。\n"
        "这通常意味着你安装的 brivok 版本过旧或来源不包含该模块。\nstdout:\n" +
        out + "\nstderr:\n" + sanitize_utf8(verify->err));
  }
  std::string version = trim(out);
  log += "=== verify ===\n";
  const std::string ok_line = "import brivok.setup_center.bridge: OK\n";
  log += ok_line;
  emit(pip_line_event(ok_line));
  // A package without __version__ prints an empty line, and then no version line is written.
  if (!version.empty()) {
    std::string vline = "brivok version: " + version + "\n";
    log += vline;
    emit(pip_line_event(vline));
  }
  emit(pip_stage_event("完成", 100));
  return log;
}

Result<std::string> pip_uninstall(const std::string& venv_dir, const std::string& package_name) {
  auto choice = build_shipped_pythonpath(venv_dir);
  if (!choice.ok()) return err(choice.error());
  // Surrounding whitespace is removed before the empty check, so a blank name is refused.
  std::string name = trim(package_name);
  if (name.empty()) return err("package_name is empty");
  auto job = RootJob::begin("pip uninstall " + escape_control_characters(name), environment_of(*choice));
  if (!job.ok()) return err(job.error());
  // Uninstall output goes to the inherited streams instead of a log; only the exit status is
  // reported.
  auto st = run_inherited(ChildCommand{choice->interpreter, {"-m", "pip", "uninstall", "-y", name},
                                       plain_child_env(choice->pythonpath)});
  if (!st.ok()) return err("pip uninstall failed to start: " + st.error());
  if (WIFEXITED(*st) && WEXITSTATUS(*st) == 0) return std::string("ok");
  // A pip ended by a signal reports 128 plus the signal, through exit_code_of.
  return err("pip uninstall failed: " + std::to_string(exit_code_of(*st)));
}

}  // namespace brivok::python
