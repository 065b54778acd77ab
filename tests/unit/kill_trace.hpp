// Runs a program under ptrace and kills it (SIGKILL) as it enters one of its
// system calls, before the system makes it: a crash at each step of a
// command, made the same way every run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brivok::test {

// Whether the kill points can be traced on this machine (x86-64 only).
bool can_trace_kill_points();

struct KilledRun {
  bool started = false;      // the program ran under the tracer
  std::size_t counted = 0;   // calls of the kind entered (the last one not made when killed)
  bool killed = false;
  bool answered_ok = false;  // ended by itself with status 0
};

// Which system calls count as kill points.
enum class KillPoints {
  FileChanges,  // a change of what a file holds or of a name in a folder
  NameChanges,  // a name made, removed or renamed in a folder (a new file included)
};

// Runs `argv` (its output discarded, the environment as it is) and kills it
// as it enters its `kill_at`th system call of the kind `points` (0: never;
// then `counted` tells how many it made). Every thread is followed.
KilledRun run_killed_at_change(const std::vector<std::string>& argv, std::size_t kill_at,
                               KillPoints points = KillPoints::FileChanges);

}  // namespace brivok::test
