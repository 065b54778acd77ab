/*
 * Starts Python children from a ChildCommand in three ways: with output captured, with the
 * program's streams inherited, or quietly under a deadline. It also turns a raw waitpid status
 * into text or a shell-style exit code. Each runner gets its spawn options from options_for, which
 * puts the program first in argv, then the arguments, and passes the command's environment whole.
 */
#include "python/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/fsutil.hpp"
#include "platform/spawn.hpp"

namespace brivok::python {

namespace {
platform::SpawnOptions options_for(const ChildCommand& cmd) {
  platform::SpawnOptions o;
  o.argv.push_back(cmd.program.native());
  o.argv.insert(o.argv.end(), cmd.args.begin(), cmd.args.end());
  o.env = cmd.env;
  return o;
}

int wait_child(pid_t pid) {
  int status = 0;
  // A signal that interrupts the wait causes a retry; any other failure answers -1 and leaves
  // errno for the caller to report.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
}  // namespace

bool Captured::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<Captured> run_captured(const ChildCommand& cmd) {
  auto run = platform::run_capture(options_for(cmd));
  if (!run.ok()) return err(run.error());
  Captured c;
  c.wait_status = run->wait_status;
  c.out = std::move(run->out);
  c.err = std::move(run->err);
  return c;
}

Result<int> run_inherited(const ChildCommand& cmd) {
  auto opts = options_for(cmd);
  opts.stdout_fd = 1;
  opts.stderr_fd = 2;
  auto pid = platform::spawn(opts);
  if (!pid.ok()) return err(pid.error());
  int st = wait_child(*pid);
  if (st < 0) return err(platform::errno_text(errno));
  return st;
}

Result<int> run_quiet_within(const ChildCommand& cmd, std::chrono::milliseconds limit) {
  auto pid = platform::spawn(options_for(cmd));
  if (!pid.ok()) return err(pid.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The sleep doubles from 1 ms up to a 20 ms cap (1, 2, 4, 8, 16, 20, 20...), so a quick child is
  // noticed quickly and a slow one costs few wake-ups.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) return st;
    if (r < 0 && errno != EINTR) return err(platform::errno_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::kill(*pid, SIGKILL);
  // Reaping after SIGKILL keeps the killed child from remaining a zombie.
  wait_child(*pid);
  return err("timed out");
}

std::string exit_status_text(int st) {
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    const char* abbrev = sigabbrev_np(sig);
    std::string s = "signal: " + std::to_string(sig);
    if (abbrev) s += std::string(" (SIG") + abbrev + ")";
    return s;
  }
  // A status that is neither an exit nor a signal is shown as its raw number.
  return "exit code: " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : st);
}

int exit_code_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child killed by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace brivok::python
