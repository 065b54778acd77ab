// The launch sequence that runs once when the event loop is ready, without
// the window system: the shell supplies the host operations.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivok {

// True while the launch steps' backend auto-start runs (set just before its
// thread starts, cleared when the start attempt returns).
extern std::atomic<bool> BACKEND_AUTO_STARTING;
// True from the program's start (set before its main loop runs) until its
// launch steps have returned, and with them decided on the auto-start: a
// quit that comes meanwhile waits for them, so that it does not sweep while
// they start a backend.
extern std::atomic<bool> LAUNCH_STEPS_PENDING;

// What the launch steps need of the running application.
class LaunchHost {
 public:
  virtual ~LaunchHost() = default;
  // --clean-env: the environment cleanup (by default the data root's).
  virtual Result<std::string> clean_environment(bool venv, bool runtime);
  virtual Status create_tray() = 0;
  virtual Result<bool> autostart_is_enabled() = 0;
  virtual Status autostart_enable() = 0;
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // An event the page must see even when it is not listening yet: held until
  // a page listens (by default a plain emit).
  virtual void emit_when_listened(const std::string& event, const std::string& payload_json) {
    emit(event, payload_json);
  }
  virtual void hide_main() = 0;
  // Appends to crash.log without a message box.
  virtual void write_crash_log(const std::string& message) = 0;
};

struct CleanEnvChoice {
  bool venv = false;
  bool runtime = false;
  bool any() const { return venv || runtime; }
};
// The values after the first "--clean-env", up to the next "--" argument.
CleanEnvChoice parse_clean_env(const std::vector<std::string>& args);
// What is wrong with the command line (without the program's name), or
// nothing: an option the program does not know, a word that belongs to no
// option, or a "--clean-env" without values or with a value other than
// "venv" and "runtime". Judged before anything else runs; the arguments it
// names have their control characters escaped.
std::optional<std::string> command_line_error(const std::vector<std::string>& args);
// The --clean-env switch: when it selects venv and/or runtime, runs `clean`
// with the two choices and prints its one line on standard error ("Clean env:
// {}" or "Clean env failed: {}"). True when it ran: the process then ends with 0.
bool run_clean_env_switch(const std::vector<std::string>& args,
                          const std::function<Result<std::string>(bool venv, bool runtime)>& clean);

struct LaunchOutcome {
  std::optional<int> exit_code;    // end the process now with this code
  std::optional<std::string> error;  // the start failed (the tray)
};
// The steps in order: --clean-env, reconcile, state migration, tray, log-on
// self-repair, launch mode, hidden start, version check and auto-start.
LaunchOutcome run_launch_sequence(LaunchHost& host, const std::vector<std::string>& args,
                                  const std::string& desktop_version);

// Body of the auto-start thread: the start (with `venv_dir`, by default the
// venv of the root in use), its answer discarded, then the flag cleared.
void auto_start_backend_thread(std::optional<std::string> venv_dir, std::string workspace_id);

}  // namespace brivok
