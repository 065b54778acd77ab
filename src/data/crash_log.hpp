// crash.log in the data root's logs folder, and the crash message box.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace brivok {

inline constexpr const char* kCrashBoxTitle = "Brivok \u2013 Crash";

// "[{secs}] exe={exe} cwd={cwd} home={home}\n{message}\n---\n"
std::string format_crash_record(std::uint64_t secs, const std::string& exe, const std::string& cwd,
                                const std::string& home, const std::string& message);
// The record with the current time, executable, working folder and home.
std::string current_crash_record(const std::string& message);
// The message box text for `message` and the crash.log path.
std::string crash_box_text(const std::string& message, const std::string& log_path);

// Appends one record (one write call) to <data root>/logs/crash.log, shows the
// message box when asked and answers the crash.log path. Never fails and
// never blocks: the record is written only into a regular file (not through
// a link, not into a FIFO or device).
std::filesystem::path write_crash_log(const std::string& message, bool show_dialog);

// How write_crash_log shows the message box (the program installs a GTK box;
// the default shows nothing). Called on the calling thread, which waits for
// it: only where the process ends after (panic_hook of the program shows its
// box from the main thread instead).
using CrashBox = std::function<void(const std::string& title, const std::string& text)>;
void set_crash_box(CrashBox box);

// Fatal signals: those of crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL), of
// abort() and of the toolkit's fatal errors (g_error stops the process with
// SIGTRAP), and SIGSYS (a system call the process may not make). The first
// one the process gets prints and records (write_crash_log, no box) the
// message "PANIC: fatal signal {n} ({name})" with what `detail` adds, then
// the thread that got it and that thread's backtrace; then it runs `after`
// with the message (without the thread and its frames) and ends the process
// with the signal.
struct FatalSignalHooks {
  std::function<std::string()> detail;
  std::function<void(const std::string& message, const std::filesystem::path& log)> after;
};
void record_fatal_signals(FatalSignalHooks hooks);

}  // namespace brivok
