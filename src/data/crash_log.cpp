#include "data/crash_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "data/paths.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

CrashBox& crash_box() {
  static CrashBox* box = new CrashBox();
  return *box;
}

}  // namespace

std::string format_crash_record(std::uint64_t secs, const std::string& exe, const std::string& cwd,
                                const std::string& home, const std::string& message) {
  return "[" + std::to_string(secs) + "] exe=" + exe + " cwd=" + cwd + " home=" + home + "\n" + message + "\n---\n";
}

std::string current_crash_record(const std::string& message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto exe = platform::executable_path();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto home = platform::home_dir();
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
      if (auto& box = crash_box()) box(kCrashBoxTitle, crash_box_text(message, platform::path_text(log)));
    } catch (...) {
    }
  }
  return log;
}

void set_crash_box(CrashBox box) { crash_box() = std::move(box); }

}  // namespace brivok
