#include "kill_trace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

extern char** environ;

namespace brivok::test {

#if defined(__x86_64__)
namespace {

// Whether the system call a thread is entering is a kill point of the kind
// `points`: it makes, removes or renames a name in a folder (a new file
// included), or, for file changes, also writes or truncates a file.
bool is_kill_point(const user_regs_struct& r, KillPoints points) {
  const bool content = points == KillPoints::FileChanges;
  switch (r.orig_rax) {
    case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_pwritev2:
    case SYS_ftruncate: case SYS_truncate: case SYS_fallocate:
      return content;
    case SYS_rename: case SYS_renameat: case SYS_renameat2: case SYS_unlink: case SYS_unlinkat:
    case SYS_rmdir: case SYS_mkdir: case SYS_mkdirat: case SYS_link: case SYS_linkat:
    case SYS_symlink: case SYS_symlinkat: case SYS_creat:
      return true;
    case SYS_open: return (r.rsi & (content ? (O_CREAT | O_TRUNC) : O_CREAT)) != 0;
    case SYS_openat: return (r.rdx & (content ? (O_CREAT | O_TRUNC) : O_CREAT)) != 0;
    default: return false;
  }
}

}  // namespace

bool can_trace_kill_points() { return true; }

KilledRun run_killed_at_change(const std::vector<std::string>& argv, std::size_t kill_at, KillPoints points) {
  KilledRun out;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return out;
  out.started = true;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  std::map<pid_t, bool> in_call;  // per thread: between entry and exit of a system call
  for (;;) {
    const pid_t t = ::waitpid(-1, &st, __WALL);
    if (t < 0) break;  // every thread is gone
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (t == pid) out.answered_ok = !out.killed && WIFEXITED(st) && WEXITSTATUS(st) == 0;
      continue;
    }
    if (!WIFSTOPPED(st) || out.killed) continue;
    const int sig = WSTOPSIG(st);
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      const bool entering = !in_call[t];
      in_call[t] = entering;
      user_regs_struct regs {};
      if (entering && ::ptrace(PTRACE_GETREGS, t, nullptr, &regs) == 0 && is_kill_point(regs, points) &&
          ++out.counted == kill_at) {
        ::kill(pid, SIGKILL);
        out.killed = true;
        continue;
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;  // the program's own signals; trace events and a new thread's first stop are not
    }
    ::ptrace(PTRACE_SYSCALL, t, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return out;
}

#else

bool can_trace_kill_points() { return false; }
KilledRun run_killed_at_change(const std::vector<std::string>&, std::size_t, KillPoints) { return {}; }

#endif

}  // namespace brivok::test
