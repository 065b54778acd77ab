#include "python/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
}  // namespace

bool Captured::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<Captured> run_captured(const ChildCommand& cmd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(platform::errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return err(platform::errno_text(e));
  }
  auto opts = options_for(cmd);
  opts.stdout_fd = out_pipe[1];
  opts.stderr_fd = err_pipe[1];
  auto pid = platform::spawn(opts);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid.ok()) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return err(pid.error());
  }
  Captured c;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? c.out : c.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = wait_child(*pid);
  if (st < 0) return err(platform::errno_text(errno));
  c.wait_status = st;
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

std::string exit_status_text(int st) {
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    const char* abbrev = sigabbrev_np(sig);
    std::string s = "signal: " + std::to_string(sig);
    if (abbrev) s += std::string(" (SIG") + abbrev + ")";
    return s;
  }
  return "exit code: " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : st);
}

int exit_code_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace brivok::python
