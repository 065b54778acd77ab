/*
 * Starts a process through a double fork, so the final process is no child of this test program.
 * The middle child calls setsid, forks the real child, sends its pid back through a close-on-exec
 * pipe and exits at once; the constructor then reaps it. The real child resets its signal mask,
 * changes directory, optionally holds a file open on descriptor 3, and execs argv with the
 * prepared environment. The constructor waits until the process counts as started and kills it if
 * it never does. OtherRootBackend starts another root's backend through the command driver and
 * takes its pid from the pid file.
 */
#include "outside_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "backend/run_files.hpp"
#include "backend_test_util.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"

namespace brivok::test {

OutsideProcess::OutsideProcess(const OutsideStart& start) {
  const auto& argv = start.argv;
  std::vector<char*> args;
  // The argv strings outlive the exec, so their c_str pointers stay valid; const_cast is needed
  // because execvpe takes non-const char pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is built before the fork, since allocating after fork in a threaded program is
  // not safe.
  auto vars = platform::environment_map();
  for (const auto& [name, value] : start.env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = start.cwd.string(), held = start.hold_open.string();
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t middle = ::fork();
  if (middle < 0) throw std::runtime_error("fork failed");
  if (middle == 0) {
    // Only calls that are safe after fork in a threaded program.
    ::setsid();
    // The grandchild continues below; the middle child only reports its pid and exits.
    const pid_t pid = ::fork();
    if (pid != 0) {
      const std::int64_t v = pid;
      (void)!::write(pipe_fds[1], &v, sizeof v);
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // No one observes the grandchild's exit codes 126 and 127; a failed start shows up as the pid
    // not running argv.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!held.empty()) {
      const int fd = ::open(held.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (fd < 0 || ::dup2(fd, 3) != 3) ::_exit(126);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::int64_t v = 0;
  // A short read, for example when the middle child died before writing, leaves got false.
  const bool got = ::read(pipe_fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
  ::close(pipe_fds[0]);
  int st;
  ::waitpid(middle, &st, 0);
  if (!got || v <= 0) throw std::runtime_error("the outside process did not start");
  pid_ = static_cast<std::uint32_t>(v);
  // A program on PATH may be a wrapper that runs the real one under its
  // full path: the same name, the same arguments.
  const bool running = wait_until(kStateWaitSecs, [&] {
    if (start.started) return start.started(pid_);
    auto seen = platform::process_argv(pid_);
    // A match needs the same argument count, the same program file name (its path may differ), and
    // identical remaining arguments.
    return seen && seen->size() == argv.size() && fs::path(seen->front()).filename() == fs::path(argv.front()).filename() &&
           std::equal(argv.begin() + 1, argv.end(), seen->begin() + 1);
  });
  if (!running) {
    std::string seen;
    for (const auto& a : platform::process_argv(pid_).value_or(std::vector<std::string>{"(gone)"})) seen += " " + a;
    // The process is killed before throwing, because the destructor does not run for a constructor
    // that throws.
    end();
    throw std::runtime_error("the outside process did not run " + argv.front() + "; it runs:" + seen);
  }
}

OutsideProcess::~OutsideProcess() { end(); }

bool OutsideProcess::alive() const { return pid_ != 0 && platform::process_exists(pid_); }

void OutsideProcess::end() {
  if (pid_ == 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  wait_until(kStateWaitSecs, [&] { return !alive(); });
  // Resetting pid_ makes a second end() call, or the destructor after end(), do nothing.
  pid_ = 0;
}

OtherRootBackend::OtherRootBackend(const fs::path& root, const std::string& ws, std::uint16_t port) {
  // BRIVOK_ROOT points at the other root only while this constructor runs.
  ScopedEnv env("BRIVOK_ROOT", root.string());
  make_workspace(ws, port);
  const pid_t driver = start_invoke("brivok_service_start", {{"venvDir", fake_venv().string()}, {"workspaceId", ws}});
  int st = -1;
  // The driver must exit normally with status 0, or the backend counts as not started.
  if (driver <= 0 || ::waitpid(driver, &st, 0) != driver || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    throw std::runtime_error("the other root's backend did not start");
  auto rec = read_pid_file(ws);
  if (!rec) throw std::runtime_error("the other root's backend wrote no pid file");
  pid_ = rec->pid;
  if (!wait_until(kStateWaitSecs, [&] { return port_open(port); }))
    throw std::runtime_error("the other root's backend never listened");
}

OtherRootBackend::~OtherRootBackend() {
  if (pid_ == 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  wait_until(kStateWaitSecs, [&] { return !alive(); });
}

bool OtherRootBackend::alive() const { return pid_ != 0 && platform::process_exists(pid_); }

}  // namespace brivok::test
