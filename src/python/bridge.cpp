/*
 * Runs a Python module once with the shipped interpreter and a cleaned UTF-8 environment,
 * answering its trimmed standard output, alongside two helpers that build argument lists for such
 * runs.
 */
#include "python/bridge.hpp"

#include "core/text.hpp"
#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "python/process.hpp"
#include "python/runtime.hpp"

namespace brivok::python {

Result<std::string> run_python_module(const std::string& venv_dir, const std::string& module,
                                      const std::vector<std::string>& args, const EnvPairs& extra_env) {
  auto choice = build_shipped_pythonpath(venv_dir);
  if (!choice.ok()) return err(choice.error());
  EnvMap env = utf8_child_env(choice->pythonpath);
  // Applied after the base environment, so extra pairs override it, PYTHONPATH and the UTF-8 pair
  // included.
  for (const auto& [k, v] : extra_env) env[k] = v;
  ChildCommand cmd{choice->interpreter, {"-m", module}, std::move(env)};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto run = run_captured(cmd);
  if (!run.ok()) return err("failed to run python: " + run.error());
  // On success, standard error is dropped; on failure, both streams go into the error together
  // with the exit status.
  if (run->success()) return trim_unicode(sanitize_utf8(run->out));
  return err("python failed: " + exit_status_text(run->wait_status) + "\nstdout:\n" +
             sanitize_utf8(run->out) + "\nstderr:\n" + sanitize_utf8(run->err));
}

void add_optional_flag(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value) {
  if (!value) return;
  args.push_back(flag);
  args.push_back(*value);
}

Result<std::vector<std::string>> workspace_args(const std::string& workspace_id) {
  auto dir = checked_workspace_dir(workspace_id);
  if (!dir.ok()) return err(dir.error());
  // A rejected workspace id passes its error through unchanged.
  return std::vector<std::string>{"--workspace-dir", platform::path_text(*dir)};
}

}  // namespace brivok::python
