// Running a Python child to its end with both streams captured, and the
// text of a child's exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "python/child_env.hpp"

namespace brivok::python {

struct ChildCommand {
  fs::path program;
  std::vector<std::string> args;  // without the program
  EnvMap env;                     // the child's whole environment
};

struct Captured {
  int wait_status = 0;  // as waitpid reports it
  std::string out, err;
  bool success() const;
};

// Standard input /dev/null, both streams captured, waits without time-out.
// The error is the system's text.
Result<Captured> run_captured(const ChildCommand& cmd);

// Runs with the program's standard streams inherited (stdin /dev/null) and
// answers the wait status.
Result<int> run_inherited(const ChildCommand& cmd);

// Standard streams on /dev/null; waits at most `limit`. A child still running
// then is killed and reaped, and the answer is the error "timed out"; other
// errors are the system's text.
Result<int> run_quiet_within(const ChildCommand& cmd, std::chrono::milliseconds limit);

// "exit code: 1", or for a child ended by a signal "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);
// The exit code; 128 + the signal for a child ended by a signal.
int exit_code_of(int wait_status);

}  // namespace brivok::python
