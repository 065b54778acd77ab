// Backends recorded by pid files, stray backend processes, and the cleanup
// that the exit, the tray's quit and stop-all perform. Only this user's
// processes count (is_pid_alive): another user's backend is never listed,
// stopped or swept, and never holds a quit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/records.hpp"

namespace brivok {

struct TrackedBackend {
  std::string workspace_id;
  std::string pid_path;
  std::string started_by;
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;
};

// One record per readable run/brivok-<ws>.pid, in listing order.
std::vector<TrackedBackend> list_tracked_backends();
// Records not marked "external" whose process lives.
std::vector<TrackedBackend> filter_live_owned_backends(const std::vector<TrackedBackend>& records);
// Stops the record's backend (only when it is provably the root's,
// judge_pid_record) and removes its pid and heartbeat files; a failed stop
// keeps them, and so does a live server that nothing ties to a root (the
// record may be its own).
Status stop_pid_and_cleanup(const TrackedBackend& record, std::optional<std::uint16_t> api_port);
// Kills every process of this user that looks like a backend (never the
// program itself or pid 1: may_stop_pid); the pids tried.
std::vector<std::uint32_t> kill_stray_backend_processes();
// Python processes running the server.
std::vector<ProcessInfo> brivok_list_processes();
// Stops every tracked backend and sweeps strays; the pids stopped.
std::vector<std::uint32_t> brivok_stop_all_processes();

// Before the data root in use moves: stops every backend that serves it
// (this program's child in the slot when it serves the root, and every
// process that is provably a backend of the root, is_backend_of_root, whether
// a pid file names it or not, whoever started it: the program, its command
// shims, another launcher) and removes their run files. A pid file whose process is gone is removed; one that names a live
// process that is no backend of the root (a pid given again, the program
// itself, pid 1, another user's process, another root's backend whose file
// came with a copy) proves nothing: the process is left alone and the file
// is set aside in `run` under a name no reader takes for a record, with a
// note for the move's answer in `set_aside`. The error names the first
// backend that keeps running. `stopped`, when given, gets each backend
// stopped ("{ws} (PID={pid})", or "PID={pid}" without a pid file).
Status stop_backends_of_root_naming(std::vector<std::string>& set_aside,
                                    std::vector<std::string>* stopped = nullptr);
// The same, the notes dropped.
Status stop_backends_of_root();
// Whether `pid` is one of the backends of `root` that the above stops: a
// process that serves the root by its own facts, or one a pid file of the
// root names and proves (the workspace's port among those facts).
bool is_stopped_with_root(std::uint32_t pid, const std::filesystem::path& root);

// The API port of a workspace id from a file name or state.json: none for an
// id that is not a plain workspace id.
std::optional<std::uint16_t> api_port_of(const std::string& workspace_id);

// The exit event: terminates owned backends at once, removes their files,
// then sweeps strays.
void cleanup_backends_on_exit();

// The tray's quit: stops the slot child, the owned backends and strays, then
// looks again after 600 ms. `remaining` lists what survived
// ("{ws} (PID={pid})", "orphan PID={pid}"); empty means the program may exit.
struct QuitCheck {
  std::vector<std::string> remaining;
  bool ok() const { return remaining.empty(); }
  std::string message() const;  // the quit-failure message
};
QuitCheck stop_backends_for_quit();

}  // namespace brivok
