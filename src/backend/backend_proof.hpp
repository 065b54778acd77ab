// What the program must be able to show before it stops a process as the
// backend of a data root. A pid file only names a process: its pid and start
// time prove nothing (a pid is given again; a copied root carries another
// root's pid files; anyone may write one). A backend is known by facts of
// the root it serves, whoever started it (this program, its command shims,
// another launcher).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brivok {

// Whether the program may stop the process at all: it lives and is this
// user's own (is_pid_alive), and it is neither the program itself nor pid 1.
bool may_stop_pid(std::uint32_t pid);

// Whether the process runs from `root` (where the root really leads): its
// working folder is the root or lies below it, or its executable does, as
// the system ran it or as it was named (an absolute first argument: an
// interpreter of a virtual environment in the root is a link out of it).
bool runs_from_root(std::uint32_t pid, const std::filesystem::path& root);

// What a pid file says of the process it names, beyond its pid: the start
// time it records (0: not known) and the API port of its workspace.
struct BackendClaim {
  std::uint64_t started_at = 0;
  std::optional<std::uint16_t> port;
};

// Which root the process's own environment names in BRIVOK_ROOT (as the
// program's start and its command shims set it; relative to the process's
// working folder), or none.
enum class RootNamed { None, This, Another };
RootNamed root_named_by_environment(std::uint32_t pid, const std::filesystem::path& root);

// Whether the process serves `root` by a fact of that root: it runs from it,
// or its environment names it (and no other root), or it holds the listening
// socket of the claimed port while the claim's start time fits the process
// (unknown, or within 5 s: a clock stepped since, or the pid given again,
// leaves the port no fact of it). Whether it may be stopped is not asked:
// the program's own child needs no more.
bool serves_root(std::uint32_t pid, const std::filesystem::path& root, const BackendClaim& claim = {});

// What is known of the process a pid file of `root` names.
enum class BackendVerdict {
  Gone,      // no such process (a zombie included)
  Other,     // provably not the root's backend: the program itself, pid 1,
             // another user's process, no server of the platform, or a server
             // whose environment names another root
  Unproven,  // a server of this user that no fact ties to a root
  Backend,   // the root's backend (serves_root), which the program may stop
};
BackendVerdict judge_backend(std::uint32_t pid, const std::filesystem::path& root, const BackendClaim& claim = {});

// judge_backend(...) == Backend: one the program may stop, the platform's
// server (is_server_process), serving that root. The program's own child in
// the backend slot is known without this check; every pid a file names
// needs it.
bool is_backend_of_root(std::uint32_t pid, const std::filesystem::path& root, const BackendClaim& claim = {});

}  // namespace brivok
