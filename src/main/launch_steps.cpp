/*
 * Connects the launch sequence to this shell. ShellLaunchHost forwards each LaunchHost hook (tray,
 * autostart, events, hiding the main window, crash log) to the ShellApp or a platform call.
 * run_launch_steps runs the sequence with that host and the manifest version, then ends the
 * process with the sequence's exit code, throws its error, or returns.
 */
#include "main/launch_steps.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "backend/launch.hpp"
#include "backend/processes.hpp"
#include "commands/quit.hpp"
#include "data/crash_log.hpp"
#include "manifest/manifest.hpp"
#include "platform/autostart.hpp"
#include "shell/shell_app.hpp"
#include "tray/tray.hpp"

namespace brivok {

namespace {

class ShellLaunchHost : public LaunchHost {
 public:
  explicit ShellLaunchHost(ShellApp& app) : app_(app) {}
  Status create_tray() override {
    std::string error;
    if (!build_tray(app_, &error)) return err(error);
    return ok_status();
  }
  Result<bool> autostart_is_enabled() override { return platform::program_autostart().is_enabled(); }
  Status autostart_enable() override { return platform::program_autostart().enable(); }
  void emit(const std::string& event, const std::string& payload) override { app_.emit(event, payload); }
  void emit_when_listened(const std::string& event, const std::string& payload) override {
    app_.emit_when_listened(event, payload);
  }
  void hide_main() override { app_.hide_main(); }
  void write_crash_log(const std::string& message) override { brivok::write_crash_log(message, false); }

 private:
  ShellApp& app_;
};

}  // namespace

void run_launch_steps(ShellApp& app, const std::vector<std::string>& args) {
  ShellLaunchHost host(app);
  // Clears LAUNCH_STEPS_PENDING however this function is left, by return or by the throw below. On
  // the _exit path the process ends before any destructor runs.
  struct Done {
    ~Done() { LAUNCH_STEPS_PENDING = false; }
  } done;
  auto out = run_launch_sequence(host, args, manifest::kVersion);
  if (out.exit_code) {
    // --clean-env: end here, without the exit handler.
    std::fflush(nullptr);
    ::_exit(*out.exit_code);
  }
  if (out.error) throw std::runtime_error(*out.error);
}

void on_app_exit() { exit_after_current_command(); }

}  // namespace brivok
