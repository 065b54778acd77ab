// Process inspection and termination through /proc and signals, and the
// loopback port probe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivok::platform {

// A process exists when /proc/<pid>/stat can be read and it is not a zombie
// (an exited process waiting to be reaped is gone). pid 0 never exists.
bool process_exists(std::uint32_t pid);
// The user ids of a process (/proc/<pid>/status "Uid:"); none when the
// process cannot be read.
struct ProcessUids {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
};
std::optional<ProcessUids> process_uids(std::uint32_t pid);
// kill(2)'s rule for a sender without privilege: its real or effective uid
// is the target's real or saved uid.
bool may_signal_unprivileged(uid_t sender_real, uid_t sender_effective, const ProcessUids& target);
// Whether `pid` is this user's process: one this process may signal by that
// rule. Root's privilege to signal every process is not counted, so for root
// too another user's process is never its own. False when unreadable.
bool process_is_own(std::uint32_t pid);

// Start time in whole seconds since the Unix epoch (boot time plus stat
// field 22); none when the process cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
// The process name the kernel keeps (/proc/<pid>/comm: the file name of the
// program or script that was executed, or what the process named itself),
// whole, whatever it holds (line feeds included); and the file name of its
// executable (/proc/<pid>/exe); none when unreadable.
std::optional<std::string> process_comm(std::uint32_t pid);
std::optional<std::string> process_exe_name(std::uint32_t pid);
// The command line, its arguments joined by single spaces; none when the
// process cannot be read.
std::optional<std::string> process_cmdline(std::uint32_t pid);
// The same as separate arguments.
std::optional<std::vector<std::string>> process_argv(std::uint32_t pid);
// The process's working folder (/proc/<pid>/cwd); none when unreadable.
std::optional<std::string> process_cwd(std::uint32_t pid);
// The value of `name` in the environment the process was started with
// (/proc/<pid>/environ, the first entry of that name); none when it has no
// such entry or cannot be read (another user's process, for one).
std::optional<std::string> process_environ_value(std::uint32_t pid, const std::string& name);
// Whether the process holds a TCP socket listening on `port` where
// 127.0.0.1 reaches it: a loopback address (127.0.0.0/8, ::1, ::ffff:127.x)
// or the wildcard (0.0.0.0, ::). The sockets are those of the process's own
// network namespace (/proc/<pid>/net/tcp and tcp6), found among its open
// descriptors by their inodes. False when any of this cannot be read.
bool process_listens_on(std::uint32_t pid, std::uint16_t port);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string comm;      // lower-cased
  std::string exe_name;  // lower-cased; "" when unreadable
  // True when either name contains `marker` (lower-case).
  bool name_contains(const std::string& marker) const;
};
// Every process of the system in ascending pid order; none when /proc cannot
// be listed.
std::optional<std::vector<ProcessEntry>> process_snapshot();

enum class KillError { None, NoPermission, Failed };
// SIGKILL. ESRCH counts as done.
KillError kill_process(std::uint32_t pid);

// Whether a TCP listener could take 127.0.0.1:<port> now. Address reuse is
// set so that connections in TIME_WAIT do not count as a user of the port
// (as on systems where they never block a bind); a live listener does.
bool loopback_port_free(std::uint16_t port);

}  // namespace brivok::platform
