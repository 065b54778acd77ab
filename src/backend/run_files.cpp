/*
 * Keeps a workspace's run files and judges and stops the processes they name. A pid file holds a
 * JSON record or a bare decimal pid, and read_pid_file accepts either. judge_pid_record builds a
 * claim from the record's start time and the workspace's API port and asks judge_backend about the
 * root in use. ChildProcess follows a spawned child until it is reaped, and the one slot holds the
 * latest child. StartLockGuard makes a start exclusive per workspace through a lock file that only
 * one creator can make, removed when the guard ends.
 */
#include "backend/run_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "backend/backend_proof.hpp"
#include "data/paths.hpp"
#include "data/workspace.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "core/text.hpp"

namespace brivok {

fs::path resolve_pid_file_path(const std::string& ws) { return resolve_run_dir() / ("brivok-" + ws + ".pid"); }
fs::path resolve_lock_file_path(const std::string& ws) { return resolve_run_dir() / ("brivok-" + ws + ".lock"); }
// The heartbeat lives in the workspace's data folder, not in the run folder beside the pid and
// lock files.
fs::path resolve_heartbeat_path(const std::string& ws) {
  return resolve_workspace_dir(ws) / "data" / "backend.heartbeat";
}
fs::path resolve_service_log_path(const std::string& ws) {
  return resolve_workspace_dir(ws) / "logs" / "brivok-serve.log";
}


// ---- pid file -----------------------------------------------------------------

namespace {

// Accepts an optional leading '+' and then digits only; the check after each digit rejects
// anything above 4294967295 before the 64-bit sum could overflow, so "4294967296" fails on its
// last digit.
std::optional<std::uint32_t> parse_bare_pid(const std::string& t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '+') ++i;
  // Empty text, or a lone "+", is no pid.
  if (i == t.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(t[i] - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<PidFileData> read_pid_file(const std::string& ws) {
  auto bytes = platform::read_file(resolve_pid_file_path(ws));
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string text = trim_unicode(*bytes);
  auto rec = read_pid_file_data(text);
  // A JSON record with a nonzero pid wins; otherwise the same trimmed text is tried as a bare
  // number, so "1234" becomes a launcher record with start time 0.
  if (rec.ok() && rec->pid != 0) return *rec;
  auto bare = parse_bare_pid(text);
  if (bare && *bare != 0) return PidFileData{*bare, kLauncherMarker, 0};
  return std::nullopt;
}

std::string pid_file_bytes(const PidFileData& record) { return to_pretty(json(record)); }

Status write_pid_file(const std::string& ws, std::uint32_t pid) {
  std::string bytes;
  try {
    // Stamps the current time as the record's start time, which judge_pid_record later passes on
    // as part of the claim.
    bytes = pid_file_bytes(PidFileData{pid, kLauncherMarker, get_unix_time_secs()});
  } catch (const std::exception& e) {
    return err(std::string("serialize pid: ") + e.what());
  }
  // The atomic write keeps readers from ever seeing a half-written record.
  auto st = platform::atomic_write_file(resolve_pid_file_path(ws), bytes);
  if (!st.ok()) return err("write pid file: " + st.error());
  return ok_status();
}

void remove_pid_file(const std::string& ws) {
  std::error_code ec;
  fs::remove(resolve_pid_file_path(ws), ec);
}

// ---- heartbeat ------------------------------------------------------------------

std::optional<HeartbeatData> read_heartbeat(const std::string& ws) {
  auto bytes = platform::read_file(resolve_heartbeat_path(ws));
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  auto hb = read_heartbeat_file(trim_unicode(*bytes));
  if (!hb.ok()) return std::nullopt;
  return *hb;
}

// A timestamp ahead of the clock gives a negative age, which never counts as stale.
double heartbeat_age(const HeartbeatData& hb) { return static_cast<double>(get_unix_time_secs()) - hb.timestamp; }

std::optional<bool> is_heartbeat_stale(const std::string& ws) {
  auto hb = read_heartbeat(ws);
  if (!hb) return std::nullopt;
  // The threshold here is 60 s; build_service_status sets its own stale flag at 30 s.
  return heartbeat_age(*hb) > 60.0;
}

void remove_heartbeat_file(const std::string& ws) {
  std::error_code ec;
  fs::remove(resolve_heartbeat_path(ws), ec);
}

std::uint64_t get_unix_time_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before the epoch reads as 0 instead of wrapping the unsigned result.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// ---- processes --------------------------------------------------------------------

bool is_pid_alive(std::uint32_t pid) {
  return pid != 0 && platform::process_exists(pid) && platform::process_is_own(pid);
}

BackendVerdict judge_pid_record(const std::string& ws, const PidFileData& record) {
  BackendClaim claim{record.started_at, std::nullopt};
  // When the workspace id fails the check, the port stays empty and the claim rests on the start
  // time alone.
  if (auto dir = checked_workspace_dir(ws); dir.ok()) claim.port = workspace_api_port(*dir);
  return judge_backend(record.pid, resolve_root_dir(), claim);
}

bool verify_pid_identity(const std::string& ws, const PidFileData& record) {
  return judge_pid_record(ws, record) == BackendVerdict::Backend;
}

Status terminate_pid(std::uint32_t pid) {
  if (pid == 0) return ok_status();
  auto r = platform::kill_process(pid);
  if (r == platform::KillError::None) return ok_status();
  // The kill failed but the process is gone (it ended in between), so the stop counts as done.
  if (!platform::process_exists(pid)) return ok_status();
  if (r == platform::KillError::NoPermission)
    return err("无法打开进程（pid=" + std::to_string(pid) + "），权限不足或进程不存在");
  return err("TerminateProcess 失败（pid=" + std::to_string(pid) + "）");
}

bool is_port_free(std::uint16_t port) { return platform::loopback_port_free(port); }

// ---- child process and slot -----------------------------------------------------------

ChildProcess::~ChildProcess() {
  // Nothing to do for a reaped child or a non-positive pid; an Exited or Unknown answer from
  // try_wait also returns, since there is then no running child to hand off.
  if (reaped_ || pid_ <= 0) return;
  if (try_wait() != State::Running) return;
  pid_t p = pid_;
  // The detached thread blocks in waitpid, retrying on EINTR, so the child is reaped whenever it
  // ends and the destructor never waits for it.
  std::thread([p] {
    int st;
    while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

ChildProcess::State ChildProcess::try_wait() {
  if (reaped_) return State::Exited;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // WNOHANG returns 0 while the child runs; a waitpid error gives Unknown and leaves reaped_
  // unset.
  if (r == 0) return State::Running;
  if (r == pid_) {
    reaped_ = true;
    return State::Exited;
  }
  return State::Unknown;
}

void ChildProcess::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() {
  if (reaped_ || pid_ <= 0) return;
  int st;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // reaped_ is set even when waitpid fails with something other than EINTR, so later kill, wait
  // and try_wait calls do nothing.
  reaped_ = true;
}

BackendChildSlot& backend_child_slot() {
  // Function-local static: built once on first use, so every caller shares this one slot.
  static BackendChildSlot slot;
  return slot;
}

// ---- start lock ------------------------------------------------------------------------

Result<std::unique_ptr<StartLockGuard>> StartLockGuard::take(const std::string& ws) {
  fs::path path = resolve_lock_file_path(ws);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // O_EXCL makes the open fail when the file already exists, and any failure (permissions, a
  // missing folder) reads as another start in progress; the descriptor is closed at once, since
  // only the file's existence is the lock.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err("另一个启动操作正在进行中，请稍候");
  ::close(fd);
  return std::unique_ptr<StartLockGuard>(new StartLockGuard(ws));
}

StartLockGuard::~StartLockGuard() {
  std::error_code ec;
  // Removal errors are ignored, so a guard whose file is already gone ends quietly.
  fs::remove(resolve_lock_file_path(workspace_id_), ec);
}

}  // namespace brivok
