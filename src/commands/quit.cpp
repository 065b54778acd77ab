#include "commands/quit.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "backend/launch.hpp"
#include "backend/processes.hpp"
#include "commands/dispatcher.hpp"
#include "core/crash_hook.hpp"

namespace brivok {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until no synchronous command runs, the launch steps have returned
// and no backend auto-start is in progress, or `deadline` passes; a line on
// standard error after the notice delay names what is waited for. True when
// all are done.
bool wait_until_quiet(Clock::time_point deadline, bool include_commands) {
  const auto notice_at = Clock::now() + kQuitWaitNotice;
  bool noticed = false;
  for (;;) {
    auto running = include_commands ? sync_command_in_progress() : std::nullopt;
    // The launch steps set the auto-start's flag before they return.
    const bool launching = LAUNCH_STEPS_PENDING.load();
    const bool starting = BACKEND_AUTO_STARTING.load();
    if (!running && !launching && !starting) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (!noticed && now >= notice_at) {
      std::cerr << "[quit] waiting for "
                << (running ? *running : launching ? std::string("the start") : std::string("the backend auto-start"))
                << " to finish\n";
      noticed = true;
    }
    if (include_commands && running) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      (void)wait_for_sync_command(std::clamp<std::chrono::milliseconds>(left, 1ms, 100ms));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
}

}  // namespace

std::string quit_wait_message(const std::string& command) {
  return "退出失败：当前操作（" + command + "）仍在进行中，请等待其完成后再退出。";
}

void quit_after_current_command(QuitHooks hooks, std::chrono::milliseconds bound) {
  enum : int { kPending, kRunning, kAbandoned };
  auto state = std::make_shared<std::atomic<int>>(kPending);
  auto shared = std::make_shared<QuitHooks>(std::move(hooks));
  const auto deadline = Clock::now() + bound;
  const std::string waited_for = sync_command_in_progress().value_or("");
  if (!waited_for.empty()) std::cerr << "[quit] waiting for " << waited_for << " to finish\n";

  run_after_sync_command("quit", [state, shared, deadline] {
    int expected = kPending;
    if (!state->compare_exchange_strong(expected, kRunning)) return;  // gave up meanwhile
    close_sync_commands();
    // The start's launch steps and a backend auto-start on its own thread
    // are waited for as well.
    if (!wait_until_quiet(deadline, false)) {
      reopen_sync_commands();
      if (shared->failed)
        shared->failed(quit_wait_message(LAUNCH_STEPS_PENDING.load() ? "start" : "backend auto-start"));
      return;
    }
    QuitCheck check = stop_backends_for_quit();
    if (check.ok()) {
      if (shared->exit) shared->exit();
      return;
    }
    reopen_sync_commands();
    if (shared->failed) shared->failed(check.message());
  });

  // The bound: when the quit has not begun by then, it is given up.
  start_thread("quit wait", [state, shared, deadline, waited_for] {
    while (Clock::now() < deadline && state->load() == kPending) std::this_thread::sleep_for(50ms);
    int expected = kPending;
    if (!state->compare_exchange_strong(expected, kAbandoned)) return;
    std::string running = sync_command_in_progress().value_or(waited_for);
    std::cerr << "[quit] " << running << " is still running; quit given up\n";
    if (shared->failed) shared->failed(quit_wait_message(running));
  });
}

void exit_after_current_command(std::chrono::milliseconds bound) {
  close_sync_commands();
  if (!wait_until_quiet(Clock::now() + bound, true))
    std::cerr << "[exit] a command is still running after " << bound.count() / 1000 << " s; cleaning up anyway\n";
  cleanup_backends_on_exit();
}

}  // namespace brivok
