// The backend's run files (pid, lock and heartbeat files, the service log),
// process liveness and identity, the child slot, the port probe and the
// places of the server program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/backend_proof.hpp"
#include "core/result.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"

namespace brivok {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultBackendPort = 18901;

// Paths; the workspace id is joined as given (callers check it first).
fs::path resolve_pid_file_path(const std::string& workspace_id);
fs::path resolve_lock_file_path(const std::string& workspace_id);
fs::path resolve_heartbeat_path(const std::string& workspace_id);
fs::path resolve_service_log_path(const std::string& workspace_id);

// None when missing, unreadable, not UTF-8, invalid, or naming pid 0.
// A bare decimal pid reads as this launcher's record with start time 0.
std::optional<PidFileData> read_pid_file(const std::string& workspace_id);
// The record text a pid file holds (pretty JSON, no final line break).
std::string pid_file_bytes(const PidFileData& record);
// Writes {pid, this launcher, now} atomically. Does not create the run folder.
// Errors: "serialize pid: {}", "write pid file: {}".
Status write_pid_file(const std::string& workspace_id, std::uint32_t pid);
void remove_pid_file(const std::string& workspace_id);

std::optional<HeartbeatData> read_heartbeat(const std::string& workspace_id);
// Whole-second clock minus the heartbeat's timestamp.
double heartbeat_age(const HeartbeatData& hb);
// None without a readable heartbeat; else age > 60 s.
std::optional<bool> is_heartbeat_stale(const std::string& workspace_id);
void remove_heartbeat_file(const std::string& workspace_id);

std::uint64_t get_unix_time_secs();

// A process lives when it exists, is not a zombie and is this user's own
// (platform::process_is_own): another user's process is not this program's
// to watch or stop, so it counts as not running. pid 0 never lives.
bool is_pid_alive(std::uint32_t pid);
// What the proof (judge_backend) says of the process a pid file of the root
// in use names, the record's start time and its workspace's API port (18901
// when its .env sets none; none for an id that is no workspace id)
// as the record's claim. A record's start time proves nothing by itself: a
// process started then may be anyone's.
BackendVerdict judge_pid_record(const std::string& workspace_id, const PidFileData& record);
// judge_pid_record(...) == BackendVerdict::Backend.
bool verify_pid_identity(const std::string& workspace_id, const PidFileData& record);
// Kills the process (SIGKILL). Errors only while the process still exists:
// "无法打开进程（pid={}），权限不足或进程不存在", "TerminateProcess 失败（pid={}）".
Status terminate_pid(std::uint32_t pid);

bool is_port_free(std::uint16_t port);

// A child process this program started and has not reaped yet: signals to
// it can never reach an unrelated process that reused the pid.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releasing never stops the process: a still-running child is handed to a
  // background reaper so that it leaves no zombie when it ends.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  enum class State { Running, Exited, Unknown };
  // Asks without waiting; an exited child is reaped.
  State try_wait();
  void kill();  // SIGKILL unless already reaped
  void wait();  // blocks until it ends (reaps)

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct BackendChild {
  std::unique_ptr<ChildProcess> child;
  std::string workspace_id;
  std::uint32_t pid = 0;
};

// The backend most recently started by this program; guard `mu` around
// every access to `record`.
struct BackendChildSlot {
  std::mutex mu;
  std::optional<BackendChild> record;
};
BackendChildSlot& backend_child_slot();

// Create-new lock file of a start; deleted when the guard ends.
class StartLockGuard {
 public:
  // "另一个启动操作正在进行中，请稍候" when the file exists or cannot be created.
  static Result<std::unique_ptr<StartLockGuard>> take(const std::string& workspace_id);
  ~StartLockGuard();

 private:
  explicit StartLockGuard(std::string ws) : workspace_id_(std::move(ws)) {}
  std::string workspace_id_;
};

}  // namespace brivok
