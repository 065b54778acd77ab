// Starting child processes without a shell: posix_spawn, close-on-exec
// everywhere, optionally in a new session (detached from the terminal).
// Every child of the program starts here, and nothing starts with a text the
// system would cut (check_child_command).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivok::platform {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program; looked up in PATH when it has no '/'
  // The child's whole environment; none inherits the parent's, without what
  // the program set for itself alone (set_own_env).
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // File descriptors for the child's standard streams; -1 means /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;  // setsid: no controlling terminal, own process group
};

// The door every child passes: each argument (the program's name too), each
// environment name and value and the working folder must be a child text
// (no NUL), and an environment name holds no "=". The error:
// "invalid argument for a child process: " and the reason, e.g.
// `invalid value: string "a\u0000b", expected a text without NUL`.
Status check_child_command(const SpawnOptions& opts);

// Starts the child and answers its pid; the caller reaps it (waitpid).
// Refused by check_child_command before anything starts.
Result<pid_t> spawn(const SpawnOptions& opts);

// Runs a program to its end and collects its exit status and output
// (standard output and standard error together when `merge_stderr`).
struct RunOutput {
  int exit_code = -1;    // -1 when killed by a signal
  int wait_status = 0;   // as waitpid reports it
  std::string out;
  std::string err;
};
Result<RunOutput> run_capture(const SpawnOptions& opts, bool merge_stderr = false);

// Starts a program and forgets it: a helper thread reaps it.
Status spawn_and_forget(const SpawnOptions& opts);

// Finds a program on PATH.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

}  // namespace brivok::platform
