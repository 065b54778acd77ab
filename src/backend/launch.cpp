#include "backend/launch.hpp"

#include <algorithm>
#include <iostream>
#include <thread>

#include "backend/processes.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "backend/startup.hpp"
#include "core/crash_hook.hpp"
#include "core/text.hpp"
#include "data/maintenance.hpp"
#include "data/relocation.hpp"
#include "data/state.hpp"
#include "data/state_migration.hpp"

namespace brivok {

std::atomic<bool> BACKEND_AUTO_STARTING{false};
std::atomic<bool> LAUNCH_STEPS_PENDING{false};

Result<std::string> LaunchHost::clean_environment(bool venv, bool runtime) {
  return cleanup_old_environment(venv, runtime);
}

CleanEnvChoice parse_clean_env(const std::vector<std::string>& args) {
  CleanEnvChoice c;
  auto it = std::find(args.begin(), args.end(), "--clean-env");
  if (it == args.end()) return c;
  for (++it; it != args.end(); ++it) {
    if (it->rfind("--", 0) == 0) break;
    if (*it == "venv") c.venv = true;
    if (*it == "runtime") c.runtime = true;
  }
  return c;
}

std::optional<std::string> command_line_error(const std::vector<std::string>& args) {
  // "--automation" is for the end-to-end driver.
  static const char* const kFlags[] = {"--first-run", "--background", "--automation", "--help", "-h"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--clean-env") {
      size_t values = 0;
      for (; i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0; ++i, ++values) {
        const std::string& v = args[i + 1];
        if (v != "venv" && v != "runtime")
          return "--clean-env: unknown value '" + escape_control_characters(v) + "' (venv or runtime)";
      }
      if (values == 0) return std::string("--clean-env needs a value: venv and/or runtime");
      continue;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) continue;
    if (!a.empty() && a[0] == '-') return "unknown option '" + escape_control_characters(a) + "'";
    return "unexpected argument '" + escape_control_characters(a) + "'";
  }
  return std::nullopt;
}

bool run_clean_env_switch(const std::vector<std::string>& args,
                          const std::function<Result<std::string>(bool, bool)>& clean) {
  const auto choice = parse_clean_env(args);
  if (!choice.any()) return false;
  auto r = clean(choice.venv, choice.runtime);
  if (r.ok()) std::cerr << "Clean env: " << r.value() << "\n";
  else std::cerr << "Clean env failed: " << r.error() << "\n";
  std::cerr.flush();
  return true;
}

void auto_start_backend_thread(std::optional<std::string> venv_dir, std::string workspace_id) {
  try {
    // Nobody waits for the answer: a failure is reported on one line,
    // without a log tail.
    auto r = venv_dir ? brivok_service_start(*venv_dir, workspace_id) : brivok_service_start_with_root_venv(workspace_id);
    if (!r.ok()) {
      std::string line = r.error().substr(0, r.error().find("\n\n"));
      std::replace(line.begin(), line.end(), '\n', ' ');
      std::cerr << "[backend] auto-start failed: " << line << "\n";
    }
  } catch (const std::exception& e) {
    report_unrecoverable(e.what());
  } catch (...) {
    report_unrecoverable("unknown error in the backend auto-start");
  }
  BACKEND_AUTO_STARTING.exchange(false);
}

LaunchOutcome run_launch_sequence(LaunchHost& host, const std::vector<std::string>& args,
                                  const std::string& desktop_version) {
  LaunchOutcome out;
  auto has = [&](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };

  // 1. One-shot environment cleanup: the outcome is the printed line; the
  // process ends with 0 either way.
  if (run_clean_env_switch(args, [&](bool venv, bool runtime) { return host.clean_environment(venv, runtime); })) {
    out.exit_code = 0;
    return out;
  }

  // What a data-root move killed part way left, before anything uses the root.
  settle_interrupted_moves();

  // 2. Backends left from an earlier run.
  reconcile_backend_at_startup();

  // 3. state.json by its configVersion (prints its own error).
  migrate_state_file();

  // 4. The tray.
  if (auto st = host.create_tray(); !st.ok()) {
    host.write_crash_log("Setup failed: " + st.error());
    out.error = st.error();
    return out;
  }

  // 5. Start-at-log-on self-repair.
  if (read_app_state().autoStartBackend.value_or(false)) {
    auto enabled = host.autostart_is_enabled();
    if (!enabled.ok()) {
      std::cerr << "Auto-start check failed: " << enabled.error() << "\n";
    } else if (!enabled.value()) {
      std::cerr << "Auto-start self-repair: registry entry missing, re-enabling...\n";
      if (auto st = host.autostart_enable(); !st.ok()) std::cerr << "Auto-start self-repair failed: " << st.error() << "\n";
    }
  }

  // 6. Launch mode.
  host.emit_when_listened("app-launch-mode", has("--first-run") ? "\"first-run\"" : "\"normal\"");

  // 7. Hidden start.
  if (has("--background")) host.hide_main();

  // 9. Version check and auto-start of the current workspace's backend.
  auto state = read_app_state();
  if (state.currentWorkspaceId) {
    const std::string ws = *state.currentWorkspaceId;
    const std::uint16_t port = api_port_of(ws).value_or(kDefaultBackendPort);
    int outcome = check_backend_version_at_startup(desktop_version, port);
    if (outcome != kBackendStays) {
      BACKEND_AUTO_STARTING.exchange(true);
      // The venv of the root in use once the start holds the root's lock
      // (a move may switch the root before the thread gets there).
      std::thread(auto_start_backend_thread, std::nullopt, ws).detach();
    }
  }
  return out;
}

}  // namespace brivok
