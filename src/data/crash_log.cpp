/*
 * Records crashes as text blocks appended to crash.log and turns fatal signals into such records.
 * current_crash_record fills format_crash_record with the time, executable, working folder and
 * home. write_crash_log appends the block and may show it through the box callback.
 * on_fatal_signal adds the thread and backtrace and records without a box. The box callback and
 * the signal hooks are globals that set_crash_box and record_fatal_signals replace, and the hooks
 * must be set before a signal arrives to be used.
 */
#include "data/crash_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/backtrace.hpp"
#include "data/paths.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

CrashBox& crash_box() {
  // Never deleted, so the callback outlives static destruction at exit.
  static CrashBox* box = new CrashBox();
  return *box;
}

}  // namespace

std::string format_crash_record(std::uint64_t secs, const std::string& exe, const std::string& cwd,
                                const std::string& home, const std::string& message) {
  // Example: secs 42, exe /a, cwd /b, home /c and message boom give the line "[42] exe=/a cwd=/b
  // home=/c", then "boom", then "---" closing the record.
  return "[" + std::to_string(secs) + "] exe=" + exe + " cwd=" + cwd + " home=" + home + "\n" + message + "\n---\n";
}

std::string current_crash_record(const std::string& message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto exe = platform::executable_path();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto home = platform::home_dir();
  // A clock before the epoch becomes 0, and each value that cannot be found gets a placeholder
  // instead of failing the record.
  return format_crash_record(secs < 0 ? 0 : static_cast<std::uint64_t>(secs),
                             exe ? platform::path_text(*exe) : "<unknown>",
                             ec ? "<unknown>" : platform::path_text(cwd),
                             home ? platform::path_text(*home) : "<None>", message);
}

std::string crash_box_text(const std::string& message, const std::string& log_path) {
  return "Brivok Desktop 启动失败 (startup failed)\n\n" + message + "\n\n崩溃日志已写入 (crash log): " + log_path +
         "\n请将此日志发送给开发者以帮助诊断问题。";
}

std::filesystem::path write_crash_log(const std::string& message, bool show_dialog) {
  std::filesystem::path log;
  try {
    auto dir = resolve_root_dir() / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    log = dir / "crash.log";
    std::string record = current_crash_record(message);
    // Never waits (a FIFO without a reader fails at once), never follows a
    // link, and writes only into a regular file.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ssize_t n;
        do {
          // The whole record goes in one write call at the end of the file (O_APPEND); an
          // interrupted call is retried.
          n = ::write(fd, record.data(), record.size());
        } while (n < 0 && errno == EINTR);
      }
      ::close(fd);
    }
  } catch (...) {
    // The crash handler must not fail.
  }
  if (show_dialog) {
    try {
      // An empty callback, the default, shows nothing.
      if (auto& box = crash_box()) box(kCrashBoxTitle, crash_box_text(message, platform::path_text(log)));
    } catch (...) {
    }
  }
  return log;
}

void set_crash_box(CrashBox box) { crash_box() = std::move(box); }

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

FatalSignalHooks& fatal_signal_hooks() {
  static FatalSignalHooks* hooks = new FatalSignalHooks();
  return *hooks;
}

// The instruction the signal interrupted.
const void* interrupted_at(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (!uc) return nullptr;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

// "thread {tid} ({name})", and for a fault the address it touched.
std::string crashed_thread(int sig, const siginfo_t* info) {
  char name[17] = {};
  (void)::prctl(PR_GET_NAME, name);
  char line[128];
  int n = std::snprintf(line, sizeof line, "thread %ld (%s)", static_cast<long>(::gettid()),
                        ::gettid() == ::getpid() ? "main" : name);
  const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
  // A positive si_code marks a kernel-raised fault, so si_addr is meaningful; the address is added
  // only if the first part fit in the buffer.
  if (fault && info && info->si_code > 0 && n > 0 && static_cast<size_t>(n) < sizeof line)
    std::snprintf(line + n, sizeof line - n, ", address %p", info->si_addr);
  return line;
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  // Best effort from here: the process is already broken.
  ::signal(sig, SIG_DFL);
  static volatile sig_atomic_t entered = 0;
  // Only the first fatal signal records; a later one, or a fault inside the recording itself,
  // skips recording and ends the process.
  if (!entered) {
    entered = 1;
    // Recording is not async-signal-safe: should it hang (a lock held by the
    // crashed code), the alarm ends the process.
    ::alarm(5);
    auto& hooks = fatal_signal_hooks();
    std::string message = std::string("PANIC: fatal signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
    if (hooks.detail) {
      std::string detail = hooks.detail();
      if (!detail.empty()) message += "\n" + detail;
    }
    std::string record = message + "\n" + crashed_thread(sig, info) + ":\n" + backtrace_text(interrupted_at(context));
    // Drops the backtrace's last newline, since the print and the log add their own.
    if (record.back() == '\n') record.pop_back();
    std::fprintf(stderr, "%s\n", record.c_str());
    std::fflush(stderr);
    auto log = write_crash_log(record, false);
    ::alarm(0);
    if (hooks.after) hooks.after(message, log);
  }
  ::raise(sig);
}

}  // namespace

void record_fatal_signals(FatalSignalHooks hooks) {
  fatal_signal_hooks() = std::move(hooks);
  prepare_backtrace();
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // The handled signal stays blocked while the handler runs, so the raise inside it takes effect
  // when the handler returns.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace brivok
