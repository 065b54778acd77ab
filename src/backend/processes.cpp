/*
 * Finds, judges and stops the backend processes of the data root in use. Pid files named
 * brivok-<id>.pid in the run folder become TrackedBackend records, and each is judged through
 * judge_pid_record. Only a Backend verdict leads to a stop; Gone and Other records only lose their
 * files, and Unproven ones are left alone or set aside. A process snapshot then catches servers
 * that no file names. The program's own child sits in backend_child_slot and is taken out under
 * its mutex before it is stopped.
 */
#include "backend/processes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "backend/backend_proof.hpp"
#include "backend/recognition.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "core/text.hpp"
#include "data/paths.hpp"
#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace brivok {

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

void remove_record_files(const TrackedBackend& r) {
  std::error_code ec;
  fs::remove(fs::path(r.pid_path), ec);
  // The heartbeat lives in the workspace folder: only for a plain id.
  if (is_valid_workspace_id(r.workspace_id)) remove_heartbeat_file(r.workspace_id);
}

// External records are skipped by the exit and quit sweeps and by filter_live_owned_backends.
bool is_external(const TrackedBackend& r) { return r.started_by == kExternalMarker; }

}  // namespace

std::optional<std::uint16_t> api_port_of(const std::string& ws) {
  auto dir = checked_workspace_dir(ws);
  // An id that fails the workspace-folder check has no port, just like a workspace without one.
  if (!dir.ok()) return std::nullopt;
  return read_workspace_api_port(*dir);
}

std::vector<TrackedBackend> list_tracked_backends() {
  std::vector<TrackedBackend> out;
  std::error_code ec;
  fs::directory_iterator it(resolve_run_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway through the listing ends the list with the records read so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !starts_with(name, "brivok-") || !ends_with(name, ".pid") || name.size() < 11)
      continue;
    // The id is what lies between the 7-character prefix and the 4-character suffix:
    // "brivok-ws1.pid" gives "ws1".
    std::string ws = name.substr(7, name.size() - 11);
    auto rec = read_pid_file(ws);
    // The record is read again by its id, and a file that cannot be read is skipped.
    if (!rec) continue;
    out.push_back(TrackedBackend{ws, platform::path_text(it->path()), rec->started_by, rec->pid, rec->started_at});
  }
  return out;
}

std::vector<TrackedBackend> filter_live_owned_backends(const std::vector<TrackedBackend>& records) {
  std::vector<TrackedBackend> out;
  for (const auto& r : records)
    if (!is_external(r) && is_pid_alive(r.pid)) out.push_back(r);
  return out;
}

namespace {

BackendVerdict judge_record(const TrackedBackend& r) {
  return judge_pid_record(r.workspace_id, PidFileData{r.pid, r.started_by, r.started_at});
}

// stop_pid_and_cleanup with the verdict on its record already taken.
Status stop_judged(const TrackedBackend& r, BackendVerdict proof, std::optional<std::uint16_t> api_port) {
  // A pid the record does not prove to be the root's backend is left alone.
  if (proof == BackendVerdict::Unproven) return ok_status();
  // A failed stop returns before the files are removed, so the record still names the process.
  // Gone and Other verdicts skip the stop and only lose their files.
  if (proof == BackendVerdict::Backend) {
    if (auto st = stop_backend_process(r.pid, api_port); !st.ok()) return st;
  }
  remove_record_files(r);
  return ok_status();
}

}  // namespace

Status stop_pid_and_cleanup(const TrackedBackend& r, std::optional<std::uint16_t> api_port) {
  return stop_judged(r, judge_record(r), api_port);
}

// Makes two passes over one snapshot. Shipped servers are terminated at once. Interpreters are
// terminated only after their argument list shows the serve command, with may_stop_pid asked again
// since time has passed. A pid is listed whatever terminate_pid answers.
std::vector<std::uint32_t> kill_stray_backend_processes() {
  std::vector<std::uint32_t> killed;
  auto snap = platform::process_snapshot();
  if (!snap) return killed;
  std::vector<std::uint32_t> python;
  for (const auto& e : *snap) {
    if (!may_stop_pid(e.pid)) continue;
    if (is_shipped_server_entry(e)) {
      (void)terminate_pid(e.pid);
      killed.push_back(e.pid);
    } else if (e.name_contains("python")) {
      python.push_back(e.pid);
    }
  }
  for (auto pid : python) {
    auto argv = platform::process_argv(pid);
    if (!argv || !is_python_serve_argv(*argv) || !may_stop_pid(pid)) continue;
    (void)terminate_pid(pid);
    killed.push_back(pid);
  }
  return killed;
}

// Lists the interpreters that run the serve command and that is_pid_alive accepts, with each
// command line made valid UTF-8 and trimmed.
std::vector<ProcessInfo> brivok_list_processes() {
  std::vector<ProcessInfo> out;
  auto snap = platform::process_snapshot();
  if (!snap) return out;
  for (const auto& e : *snap) {
    if (!e.name_contains("python")) continue;
    auto argv = platform::process_argv(e.pid);
    auto cmd = platform::process_cmdline(e.pid);
    if (!argv || !cmd || !is_python_serve_argv(*argv) || !is_pid_alive(e.pid)) continue;
    out.push_back(ProcessInfo{e.pid, trim_unicode(sanitize_utf8(*cmd))});
  }
  return out;
}

std::vector<std::uint32_t> brivok_stop_all_processes() {
  std::vector<std::uint32_t> out;
  for (const auto& r : list_tracked_backends()) {
    if (!is_pid_alive(r.pid)) continue;
    // Only a proven Backend counts as stopped; an Other record just loses its files, and an
    // Unproven one keeps them.
    const BackendVerdict proof = judge_record(r);
    (void)stop_judged(r, proof, api_port_of(r.workspace_id));
    if (proof == BackendVerdict::Backend) out.push_back(r.pid);
  }
  // Strays that a record already named are not listed twice.
  for (auto pid : kill_stray_backend_processes())
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  return out;
}

namespace {

// Sets a pid file aside in its folder as "<name>.stale-<time>[-<n>]", never
// over another file; answers the new name, or the error.
Result<std::string> set_pid_file_aside(const fs::path& file) {
  // Names run as "<name>.stale-<secs>", then "-1" up to "-99"; once 100 names are taken, the
  // answer is EEXIST.
  const std::string base = file.filename().string() + ".stale-" + std::to_string(get_unix_time_secs());
  for (int n = 0; n < 100; ++n) {
    const std::string name = n ? base + "-" + std::to_string(n) : base;
    const fs::path to = file.parent_path() / name;
    // RENAME_NOREPLACE refuses an existing target in the same step as the rename, and EEXIST moves
    // on to the next name.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno == EEXIST) continue;
    // EINVAL or ENOSYS means the file system or kernel lacks the flag; any other error ends the
    // attempt.
    if (errno != EINVAL && errno != ENOSYS) return err(platform::errno_text(errno));
    // A file system without the flag: a free name, then a plain rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), to.c_str()) == 0) return name;
    return err(platform::errno_text(errno));
  }
  return err(platform::errno_text(EEXIST));
}

// The note of a pid file that proves nothing, for the move's answer.
std::string set_aside_note(const TrackedBackend& r) {
  // The note names the file under run/, the recorded process's name ("?" when unknown) and its
  // pid, and says the process was not stopped. It then adds whether the record was renamed out of
  // use.
  const std::string file = "run/" + fs::path(r.pid_path).filename().string();
  const std::string name = platform::process_comm(r.pid).value_or("?");
  std::string note = escape_control_characters(file) + ": 记录的进程 " + escape_control_characters(name) +
                     " (PID=" + std::to_string(r.pid) + ") 不能确认是此数据目录的后端服务，未停止它；";
  auto moved = set_pid_file_aside(fs::path(r.pid_path));
  if (moved.ok()) return note + "此记录已作废，改名为 " + escape_control_characters(moved.value());
  return note + "此记录无法改名作废（" + moved.error() + "）";
}

}  // namespace

bool is_stopped_with_root(std::uint32_t pid, const fs::path& root) {
  if (is_backend_of_root(pid, root)) return true;
  // Beyond the direct proof, the pid files' claims (port and start time) help only for the root in
  // use, since those are the files read.
  if (resolve_root_dir() != root) return false;  // the pid files read are the root in use
  for (const auto& r : list_tracked_backends())
    if (r.pid == pid && judge_record(r) == BackendVerdict::Backend) return true;
  return false;
}

// Runs three sweeps in order: the program's own child, then each pid file, then a snapshot for
// servers that no file names. A failed stop returns at once and leaves later records unvisited.
// Other and Unproven records are noted in set_aside with their files renamed, and Gone ones lose
// their files.
Status stop_backends_of_root_naming(std::vector<std::string>& set_aside, std::vector<std::string>* stopped) {
  auto note_stopped = [&](const std::string& ws, std::uint32_t pid) {
    if (!stopped) return;
    const std::string p = std::to_string(pid);
    stopped->push_back(ws.empty() ? "PID=" + p : escape_control_characters(ws) + " (PID=" + p + ")");
  };
  const fs::path root = resolve_root_dir();
  auto& slot = backend_child_slot();
  {
    std::lock_guard lk(slot.mu);
    // The program's own child: a backend it started, stopped when it serves
    // this root.
    if (slot.record && serves_root(slot.record->pid, root)) {
      BackendChild rec = std::move(*slot.record);
      slot.record.reset();
      (void)stop_backend_process(rec.pid, api_port_of(rec.workspace_id));
      // Our own unreaped child: the pid cannot belong to anyone else.
      if (is_pid_alive(rec.pid)) rec.child->kill();
      // wait reaps the child, so its pid stays reserved until this point.
      rec.child->wait();
      remove_pid_file(rec.workspace_id);
      if (is_valid_workspace_id(rec.workspace_id)) remove_heartbeat_file(rec.workspace_id);
      note_stopped(rec.workspace_id, rec.pid);
    }
  }
  for (const auto& r : list_tracked_backends()) {
    const BackendVerdict proof = judge_record(r);
    if (proof == BackendVerdict::Backend) {
      if (auto st = stop_judged(r, proof, api_port_of(r.workspace_id)); !st.ok())
        return err(r.workspace_id + " (PID=" + std::to_string(r.pid) + "): " + st.error());
      note_stopped(r.workspace_id, r.pid);
    } else if (proof != BackendVerdict::Gone) {
      set_aside.push_back(set_aside_note(r));
    } else {
      remove_record_files(r);
    }
  }
  // Backends the pid files do not name (their files lost, or started by hand).
  auto snap = platform::process_snapshot();
  if (!snap) return ok_status();
  for (const auto& e : *snap) {
    // The names first: only a server or an interpreter can be one.
    if (!is_shipped_server_entry(e) && !e.name_contains("python")) continue;
    if (!is_backend_of_root(e.pid, root)) continue;
    if (auto st = terminate_pid(e.pid); !st.ok()) return err("PID=" + std::to_string(e.pid) + ": " + st.error());
    // Waits for the process to end, checking up to 25 times 200 ms apart, 5 s in all.
    for (int i = 0; i < 25 && is_pid_alive(e.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (is_pid_alive(e.pid)) return err("PID=" + std::to_string(e.pid) + " still running after a forced stop");
    note_stopped("", e.pid);
  }
  return ok_status();
}

Status stop_backends_of_root() {
  std::vector<std::string> set_aside;
  // The notes of set-aside records are dropped here.
  return stop_backends_of_root_naming(set_aside);
}

// Nothing waits at exit. Proven backends get one terminate, Unproven records keep their files,
// external records are left untouched, and a stray sweep follows.
void cleanup_backends_on_exit() {
  for (const auto& r : list_tracked_backends()) {
    if (is_external(r)) continue;
    const BackendVerdict proof = judge_record(r);
    if (proof == BackendVerdict::Unproven) continue;
    if (proof == BackendVerdict::Backend) (void)terminate_pid(r.pid);
    remove_record_files(r);
  }
  (void)kill_stray_backend_processes();
}

// The remaining entries are joined with "; " and appended to the fixed message for the user.
std::string QuitCheck::message() const {
  std::string list;
  for (size_t i = 0; i < remaining.size(); ++i) {
    if (i) list += "; ";
    list += remaining[i];
  }
  return "退出失败：后台服务仍在运行。\n\n请先在“状态面板”点击“停止服务”，确认状态变为“未运行”后再退出。\n\n仍在运行的进程：" + list;
}

// The child is moved out under the slot's mutex, so any other thread that looks finds the slot
// empty. Then tracked non-external records and strays are stopped, and after 600 ms both are
// checked again. The second stray sweep terminates what it finds and reports each such pid as an
// orphan still running.
QuitCheck stop_backends_for_quit() {
  auto& slot = backend_child_slot();
  {
    std::lock_guard lk(slot.mu);
    std::optional<BackendChild> rec = std::move(slot.record);
    slot.record.reset();
    if (rec) {
      (void)stop_backend_process(rec->pid, api_port_of(rec->workspace_id));
      // Our own unreaped child: the pid cannot belong to anyone else.
      if (rec->pid != 0 && is_pid_alive(rec->pid)) {
        rec->child->kill();
        rec->child->wait();
      }
      remove_pid_file(rec->workspace_id);
    }
  }
  for (const auto& r : list_tracked_backends())
    if (!is_external(r)) (void)stop_pid_and_cleanup(r, api_port_of(r.workspace_id));
  (void)kill_stray_backend_processes();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));

  QuitCheck check;
  for (const auto& r : filter_live_owned_backends(list_tracked_backends()))
    check.remaining.push_back(r.workspace_id + " (PID=" + std::to_string(r.pid) + ")");
  for (auto pid : kill_stray_backend_processes()) check.remaining.push_back("orphan PID=" + std::to_string(pid));
  return check;
}

}  // namespace brivok
