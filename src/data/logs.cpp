/*
 * Writes the interface's log files in the data root's logs folder, and two exports: a log text and
 * a copy of a workspace's .env. Each public command first takes lock_state_file, so it works in
 * the root in use. create_logs_dir makes the logs folder, and writes go through
 * platform::open_own_file and write_all, or atomic_write_file when a whole file is replaced.
 * start_onboarding_log creates a log and answers its path. The append calls take only a path that
 * checked_log_path finds directly in the logs folder, and they write nothing to a file that is
 * gone.
 */
#include "data/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/text.hpp"
#include "data/state.hpp"
#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "platform/known_folders.hpp"

namespace brivok {

namespace {

using platform::errno_text;

// `out` is set before the folder is made, so the caller has the path even when the creation fails;
// a folder that already exists is no error.
Status create_logs_dir(fs::path& out) {
  out = resolve_logs_dir();
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return err("create logs dir failed: " + platform::error_text(ec));
  return ok_status();
}

// Writes each line with its LF; the first failure ends it.
Status write_lines(int fd, const std::vector<std::string>& lines) {
  // A "\n" is added to every line, so a line that already ends in LF leaves an empty line behind
  // it. Lines written before a failed write stay in the file.
  for (const auto& l : lines)
    if (auto st = platform::write_all(fd, l + "\n"); !st.ok()) return err("write line failed: " + st.error());
  return ok_status();
}

// Cuts frontend.log to its last 2 MiB (from the first line start there) once
// it is larger than 5 MiB. Failures leave the file as it is.
void trim_frontend_log(const fs::path& path) {
  struct stat sb {};
  // Only the program's own regular file: never what a link there leads to.
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
      static_cast<std::uint64_t>(sb.st_size) <= kFrontendLogLimit)
    return;
  // O_NOFOLLOW refuses a link again at open time. O_NONBLOCK keeps the open from waiting if
  // something other than a regular file has taken the name since the lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::string tail(kFrontendLogKeep, '\0');
  size_t got = 0;
  // st_size is above the 5 MiB limit, so the offset is positive. For example, a 6291456-byte file
  // gives 6291456 - 2097152 = 4194304, and the read takes its last 2 MiB.
  off_t off = sb.st_size - static_cast<off_t>(kFrontendLogKeep);
  while (got < tail.size()) {
    // Reads at explicit offsets until the buffer is full. EINTR is retried; an error or end of
    // file stops the loop and keeps what was read.
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, off + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  // Drops the partial first line of the tail. A tail without any LF is kept whole.
  size_t lf = tail.find('\n');
  if (lf != std::string::npos) tail.erase(0, lf + 1);
  (void)platform::atomic_write_file(path, tail);
}

// stat follows links, so a dangling link counts as missing here.
bool path_exists(const fs::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

// A path the interface got from start_onboarding_log: a file directly in the
// logs folder.
Result<fs::path> checked_log_path(const std::string& log_path) {
  // lexically_normal folds "." and ".." without touching the disk. "<logs>/x/../a.log" becomes
  // "<logs>/a.log" and passes, while "<logs>/x/a.log" fails because its parent is "<logs>/x".
  // Links are not resolved on either side.
  fs::path p = fs::path(log_path).lexically_normal();
  std::string name = p.filename().string();
  // A trailing separator leaves an empty file name after normalizing, which is refused here.
  if (name.empty() || name == "." || name == ".." ||
      p.parent_path() != resolve_logs_dir().lexically_normal())
    return err("log path is not in the logs folder: " + escape_control_characters(log_path));
  return p;
}

Status append_to_log(const std::string& log_path, const std::vector<std::string>& lines) {
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err("append onboarding log failed: " + root_lock.error());
  auto p = checked_log_path(log_path);
  if (!p.ok()) return err(p.error());
  // The lock comes before the path check, so resolve_logs_dir names the root in use. A log that is
  // gone, or an empty list, is success with nothing written.
  if (!path_exists(p.value()) || lines.empty()) return ok_status();
  auto opened = platform::open_own_file(p.value(), platform::OwnOpen::AppendExisting);
  if (!opened.ok()) return err("append onboarding log failed: " + opened.error());
  const int fd = opened.value();
  auto st = write_lines(fd, lines);
  ::close(fd);
  return st;
}

}  // namespace

std::uint64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string onboarding_log_name(const std::string& date_label) {
  std::string safe;
  for (size_t i = 0; i < date_label.size(); ++i) {
    auto c = static_cast<unsigned char>(date_label[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: same character
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    safe += keep ? static_cast<char>(c) : '_';
  }
  if (date_label.empty()) safe = std::to_string(unix_seconds_now());
  return "onboarding-" + safe + ".log";
}

Status append_frontend_log(const std::vector<std::string>& lines) {
  if (lines.empty()) return ok_status();
  // The root's lock, as the workspace writers take it: a move holds it until
  // the new root is in use, so the lines wait and land there.
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err("open frontend log failed: " + root_lock.error());
  fs::path dir;
  if (auto st = create_logs_dir(dir); !st.ok()) return st;
  const fs::path path = dir / "frontend.log";
  // The trim runs before the append opens the file, so the new lines go to the end of the
  // shortened file.
  trim_frontend_log(path);
  auto opened = platform::open_own_file(path, platform::OwnOpen::Append);
  if (!opened.ok()) return err("open frontend log failed: " + opened.error());
  const int fd = opened.value();
  auto st = write_lines(fd, lines);
  ::close(fd);
  return st;
}

Result<std::string> start_onboarding_log(const std::string& date_label) {
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err("open onboarding log failed: " + root_lock.error());
  fs::path dir;
  if (auto st = create_logs_dir(dir); !st.ok()) return err(st.error());
  const fs::path path = dir / onboarding_log_name(date_label);
  // Truncate mode empties an earlier log of the same name, so a second start with the same label
  // begins a fresh file.
  auto opened = platform::open_own_file(path, platform::OwnOpen::Truncate);
  if (!opened.ok()) return err("open onboarding log failed: " + opened.error());
  const int fd = opened.value();
  // The header carries the raw label, not the sanitised one from the file name.
  auto st = platform::write_all(fd, "Brivok 安装配置日志 开始于 " + date_label + "\n");
  ::close(fd);
  // A failed header write leaves the created file in place and answers an error.
  if (!st.ok()) return err("write onboarding log header failed: " + st.error());
  return platform::path_text(path);
}

Status append_onboarding_log(const std::string& log_path, const std::string& line) {
  return append_to_log(log_path, {line});
}

Status append_onboarding_log_lines(const std::string& log_path, const std::vector<std::string>& lines) {
  return append_to_log(log_path, lines);
}

Result<std::string> save_log_export(const std::string& filename, const std::string& content) {
  // Both "/" and "\\" are refused, so the name can never climb out of the chosen folder.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of("/\\") != std::string::npos)
    return err("save log export failed: not a plain file name: " + escape_control_characters(filename));
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err("save log export failed: " + root_lock.error());
  fs::path dir;
  // The order of choice is Downloads, then Desktop, then the logs folder of the root.
  if (auto d = platform::known_folder(platform::KnownFolder::Downloads)) dir = *d;
  else if (auto d2 = platform::known_folder(platform::KnownFolder::Desktop)) dir = *d2;
  else dir = resolve_logs_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the write below
  const fs::path path = dir / filename;
  if (auto st = platform::atomic_write_file(path, content); !st.ok()) return err("save log export failed: " + st.error());
  return platform::path_text(path);
}

Result<std::string> export_env_backup(const std::string& workspace_id, const std::optional<std::string>& dest_path) {
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err("Failed to copy .env: " + root_lock.error());
  auto dir = checked_workspace_dir(workspace_id);
  if (!dir.ok()) return err(dir.error());
  const fs::path source = dir.value() / ".env";
  if (!path_exists(source)) return err("No .env file found in workspace");
  fs::path target;
  if (dest_path) {
    // The caller's destination is used exactly as given; only the default goes through
    // downloads_target. The default name carries the current Unix seconds.
    target = *dest_path;
  } else {
    auto t = platform::downloads_target("brivok-env-backup-" + std::to_string(unix_seconds_now()) + ".env");
    if (!t.ok()) return err(t.error());
    target = t.value();
  }
  if (target.empty()) return err("Failed to copy .env: " + errno_text(ENOENT));
  // A bare file name has no parent, so no folder is made for it.
  if (target.has_parent_path())
    if (auto made = platform::create_folders_below_top(target.parent_path()); !made.ok())
      return err("Cannot create directory: " + made.error());
  auto bytes = platform::read_file(source);
  if (!bytes.ok()) return err("Failed to copy .env: " + bytes.error());
  // The copy holds keys whatever its name: private from the start.
  if (auto st = platform::atomic_write_file(target, bytes.value(), platform::Privacy::Private); !st.ok())
    return err("Failed to copy .env: " + st.error());
  return platform::path_text(target);
}

}  // namespace brivok
