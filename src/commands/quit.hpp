// Quit and exit around the synchronous commands: the backends are swept only
// after the command in progress (a start, a migration, an import, a reset)
// has finished, so that nothing it starts or writes is cut off or orphaned.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace brivok {

// How long quit and exit wait for the command in progress.
inline constexpr std::chrono::milliseconds kQuitWaitBound{60000};
// After this long a line on standard error says what quit is waiting for.
inline constexpr std::chrono::milliseconds kQuitWaitNotice{2000};

struct QuitHooks {
  std::function<void()> exit;                                // end the application with code 0
  std::function<void(const std::string& message)> failed;   // show "main", "open_status", "quit_failed"
};

// The tray's quit. Returns at once; the sweep (stop_backends_for_quit) runs
// on the synchronous commands' thread right after the command in progress,
// while no other command runs. When nothing is left, further calls are
// refused and `exit` is called; otherwise `failed` gets the quit-failure
// message. When the command in progress is still running after `bound`, quit
// gives up without sweeping and `failed` gets quit_wait_message.
void quit_after_current_command(QuitHooks hooks, std::chrono::milliseconds bound = kQuitWaitBound);

// "退出失败：当前操作（{command}）仍在进行中，请等待其完成后再退出。"
std::string quit_wait_message(const std::string& command);

// The exit handler: refuses further synchronous calls, waits for the one in
// progress and for a backend auto-start (at most `bound`, with a line on
// standard error when it takes long), then stops this program's backends and
// sweeps stray ones (cleanup_backends_on_exit).
void exit_after_current_command(std::chrono::milliseconds bound = kQuitWaitBound);

}  // namespace brivok
