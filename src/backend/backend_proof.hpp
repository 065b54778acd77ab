// What the program must be able to show before it stops a process as the
// backend of a data root. A pid file only names a process: its pid and start
// time prove nothing (a pid is given again; a copied root carries another
// root's pid files; anyone may write one).
#pragma once

#include <cstdint>
#include <filesystem>

namespace brivok {

// Whether the program may stop the process at all: it lives and is this
// user's own (is_pid_alive), and it is neither the program itself nor pid 1.
bool may_stop_pid(std::uint32_t pid);

// Whether the process runs from `root` (where the root really leads): its
// working folder is the root or lies below it, or its executable does, as
// the system ran it or as it was named (an absolute first argument: an
// interpreter of a virtual environment in the root is a link out of it).
bool runs_from_root(std::uint32_t pid, const std::filesystem::path& root);

// Whether the process is provably a backend of the data root `root`: one the
// program may stop, the platform's server (is_server_process), running from
// that root. The program's own child in the backend slot is known without
// this check; every pid a file names needs it.
bool is_backend_of_root(std::uint32_t pid, const std::filesystem::path& root);

}  // namespace brivok
