/*
 * Starts child programs with posix_spawn. find_in_path resolves the program, check_child_command
 * vets the arguments, environment and working folder, and spawn builds argv, the environment, the
 * standard streams and the signal state. run_capture wraps spawn with two pipes, reads both until
 * they close, then reaps the child. spawn_and_forget reaps on a detached thread, so no finished
 * child stays a zombie.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/child_text.hpp"
#include "core/json.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"

extern char** environ;

namespace brivok::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_in_path(const std::string& name) {
  // A name with a slash is used as given, relative or absolute, without checking that it exists or
  // can be run.
  if (name.find('/') != std::string::npos) return fs::path(name);
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a trailing empty entry be visited. After the last entry, start becomes size + 1
  // and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current folder: "/a:" searches /a and then ".", and an empty PATH
    // searches only ".".
    fs::path cand = (end > start ? fs::path(path.substr(start, end - start)) : fs::path(".")) / name;
    if (::access(cand.c_str(), X_OK) == 0 && !fs::is_directory(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

// Refuses the first argument, environment name or value, or working folder that is_child_text
// rejects. It also refuses a name containing '=', since the "k=v" entry built from it would split
// at the wrong place.
Status check_child_command(const SpawnOptions& opts) {
  static const std::string kPrefix = "invalid argument for a child process: ";
  auto refuse = [](std::string_view text) { return err(kPrefix + child_text_refusal(text)); };
  for (const auto& a : opts.argv)
    if (!is_child_text(a)) return refuse(a);
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) {
      if (!is_child_text(k)) return refuse(k);
      if (k.find('=') != std::string::npos)
        return err(kPrefix + "invalid value: string " + quoted_text(k) +
                   ", expected an environment name without \"=\"");
      if (!is_child_text(v)) return refuse(v);
    }
  }
  if (opts.cwd && !is_child_text(opts.cwd->native())) return refuse(opts.cwd->native());
  return ok_status();
}

Result<pid_t> spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return err("empty command line");
  if (auto door = check_child_command(opts); !door.ok()) return err(door.error());
  auto prog = find_in_path(opts.argv[0]);
  if (!prog) return err(errno_text(ENOENT));

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // env_store is filled before any pointer into it is taken, so growing it cannot invalidate envp.
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  } else {
    // This process's environment without what it set for itself alone.
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      // An entry without '=' is judged by its whole text.
      if (!is_own_env(kv.substr(0, kv.find('=')))) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto map_fd = [&](int src, int target, int flags) {
    // A negative fd gives the child /dev/null on that stream; an fd already equal to its target is
    // inherited as it is.
    if (src < 0) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    else if (src != target) posix_spawn_file_actions_adddup2(&fa, src, target);
  };
  map_fd(opts.stdin_fd, 0, O_RDONLY);
  map_fd(opts.stdout_fd, 1, O_WRONLY);
  map_fd(opts.stderr_fd, 2, O_WRONLY);
  // The folder change runs in the child before the exec, so a relative program path such as
  // "./tool" is resolved from opts.cwd.
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  // Nothing but the three standard streams reaches the child, whatever a
  // library or the parent left open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask unblocks every signal and a full default set resets every signal to its default
  // action, so the child inherits neither this process's blocked signals nor its ignored ones.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), env_ptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return err(errno_text(rc));
  return pid;
}

Result<RunOutput> run_capture(const SpawnOptions& base, bool merge_stderr) {
  int out_pipe[2], err_pipe[2];
  // The pipes are close-on-exec. The dup2 in spawn clears that flag only on the child's standard
  // streams, and closefrom drops every other copy.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return err(errno_text(errno));
  }
  SpawnOptions opts = base;
  opts.stdout_fd = out_pipe[1];
  // With merge_stderr both streams share the stdout pipe, so err stays empty and the error pipe
  // reaches end of file at once.
  opts.stderr_fd = merge_stderr ? out_pipe[1] : err_pipe[1];
  // The parent closes its write ends right after the spawn, or the read ends would never see end
  // of file.
  auto pid = spawn(opts);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid.ok()) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return err(pid.error());
  }
  RunOutput result;
  // Both pipes are drained together, so a child that fills one pipe never blocks while the other
  // is being read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // A poll failure other than EINTR ends the reading; any open ends are closed below and the
    // child is still waited for.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return err(errno_text(errno));
  }
  result.wait_status = status;
  // A normal exit with 3 gives 3; a child ended by a signal gives -1, and wait_status keeps the
  // raw value.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Status spawn_and_forget(const SpawnOptions& opts) {
  auto pid = spawn(opts);
  if (!pid.ok()) return err(pid.error());
  pid_t p = *pid;
  // The detached thread blocks in waitpid until the child ends, so it is reaped and its status
  // discarded.
  std::thread([p] {
    int st;
    while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok_status();
}

}  // namespace brivok::platform
