/*
 * Helpers that start the processes the Python and HTTP tests need, all built on the platform spawn
 * functions. run_cmd runs a command to its end and returns its exit status and output; the venv,
 * wheel and shipped-runtime builders run python3 through it and throw on a non-zero status.
 * spawn_until_ready reads a child's stdout through a pipe until a ready line shows up;
 * spawn_fake_backend and PyServer are built on it. InvokeCopy copies the invoke driver into a
 * folder, runs it and parses the last line of its stdout as an ok or err result. Failures surface
 * as std::runtime_error.
 */
#include "py_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/env.hpp"
#include "platform/spawn.hpp"

namespace brivok::test {

fs::path fixtures_dir() { return fs::path(BRIVOK_SOURCE_DIR) / "tests" / "fixtures"; }

// Throws when python3 is not on PATH, so every helper that starts Python fails loudly instead of
// running something else.
fs::path python3() {
  auto p = platform::find_in_path("python3");
  if (!p) throw std::runtime_error("python3 not found");
  return *p;
}

Cmd run_cmd(const std::vector<std::string>& argv, const fs::path& cwd) {
  platform::SpawnOptions o;
  o.argv = argv;
  if (!cwd.empty()) o.cwd = cwd;
  // Away from the terminal the tests were started from: an interactive
  // shell run here would otherwise take it over, and the shell the tests
  // were typed into would stop the run.
  o.new_session = true;
  auto r = platform::run_capture(o, true);
  // Only a failure to run at all throws; a non-zero exit comes back in status for the caller to
  // check.
  if (!r.ok()) throw std::runtime_error("cannot run " + argv[0] + ": " + r.error());
  return Cmd{r->exit_code, r->out};
}

ReadyChild spawn_until_ready(platform::SpawnOptions o, const std::string& ready) {
  int p[2];
  // O_CLOEXEC keeps both pipe ends out of any program the child execs other than through the
  // stdout_fd mapping.
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  o.stdout_fd = p[1];
  auto pid = platform::spawn(o);
  ::close(p[1]);
  if (!pid.ok()) {
    ::close(p[0]);
    throw std::runtime_error("spawn " + o.argv.front() + ": " + pid.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStateWaitSecs);
  std::string out, why;
  size_t line_start = 0;
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries and timeouts never stretch the
    // total wait past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = "printed no ready line within " + std::to_string(kStateWaitSecs) + " s";
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    const int n = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout (0) loops back, where the deadline check now ends the wait.
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      why = "closed its output before it was ready";
      break;
    }
    out.append(buf, static_cast<size_t>(got));
    // line_start persists across reads, so a partial line waits for its newline; reads of "80" and
    // then "80\n" yield the single line "8080", and each complete line is checked once.
    for (size_t nl; (nl = out.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
      std::string line = out.substr(line_start, nl - line_start);
      // A prefix comparison: an empty ready string matches the first complete line, even an empty
      // one, and the returned line has no newline.
      if (line.compare(0, ready.size(), ready) == 0) {
        ::close(p[0]);
        return ReadyChild{*pid, line};
      }
    }
  }
  ::close(p[0]);
  ::kill(*pid, SIGKILL);
  int st;
  ::waitpid(*pid, &st, 0);
  std::string cmd;
  // argv is joined with single spaces just for the error message.
  for (const auto& a : o.argv) cmd += (cmd.empty() ? "" : " ") + a;
  throw std::runtime_error(cmd + ": " + why + "; its output: " + out);
}

pid_t spawn_fake_backend(const fs::path& ws) {
  platform::SpawnOptions o;
  o.argv = {python3().string(), "-m", "brivok.main", "serve"};
  auto env = platform::environment_map();
  // PYTHONPATH on a copy of the current environment makes "-m brivok.main" resolve to the package
  // under tests/fixtures/fake_brivok.
  env["PYTHONPATH"] = (fixtures_dir() / "fake_brivok").string();
  o.env = env;
  o.cwd = ws;
  return spawn_until_ready(std::move(o), "fake backend listening on ").pid;
}

PyServer::PyServer(const std::string& script, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env, const fs::path& cwd) {
  platform::SpawnOptions o;
  o.argv = {python3().string(), (fixtures_dir() / script).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto e = platform::environment_map();
  for (const auto& [k, v] : env) e[k] = v;
  o.env = e;
  if (!cwd.empty()) o.cwd = cwd;
  // The server's stderr goes to descriptor 2, so its messages appear in the test output instead of
  // the ready pipe.
  o.stderr_fd = 2;
  auto started = spawn_until_ready(std::move(o), "");
  pid_ = started.pid;
  // atoi gives 0 for a first line that is not a number, which takes the failure branch below.
  port_ = std::atoi(started.line.c_str());
  // The child is killed here because a constructor that throws never runs the destructor.
  if (port_ <= 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    throw std::runtime_error("server " + script + " gave no port: " + started.line);
  }
}

PyServer::~PyServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::string PyServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void make_fake_brivok_venv(const fs::path& venv) {
  auto r = run_cmd({python3().string(), "-m", "venv", "--without-pip", venv.string()});
  if (r.status != 0) throw std::runtime_error("venv failed: " + r.out);
  // Asks the venv's own interpreter for its purelib folder, taking only the first line of output.
  auto site = run_cmd({(venv / "bin" / "python").string(), "-c", "import sysconfig;print(sysconfig.get_paths()['purelib'])"});
  std::string dir = site.out.substr(0, site.out.find('\n'));
  // Python's site module adds each folder named in a .pth file in that folder to sys.path, which
  // makes the fake package importable in the venv.
  write_text(fs::path(dir) / "fake_brivok.pth", (fixtures_dir() / "fake_brivok").string() + "\n");
}

void make_pip_venv(const fs::path& venv) {
  auto r = run_cmd({python3().string(), "-m", "venv", venv.string()});
  if (r.status != 0) throw std::runtime_error("venv failed: " + r.out);
}

fs::path build_fake_wheel(const fs::path& dir) {
  fs::create_directories(dir);
  // Puts the _build folder (argv[1]) on sys.path and prints the file name that build_wheel returns
  // for the target folder (argv[2]).
  std::string code =
      "import sys; sys.path.insert(0, sys.argv[1]); import wheel_backend; print(wheel_backend.build_wheel(sys.argv[2]))";
  auto r = run_cmd({python3().string(), "-c", code, (fixtures_dir() / "fake_brivok" / "_build").string(), dir.string()});
  if (r.status != 0) throw std::runtime_error("wheel build failed: " + r.out);
  // The first output line is the wheel's file name, joined onto dir.
  return dir / r.out.substr(0, r.out.find('\n'));
}

void make_shipped_runtime(const fs::path& server_dir, bool with_pip) {
  std::vector<std::string> argv = {python3().string(), (fixtures_dir() / "make_shipped_runtime.py").string(),
                                   server_dir.string()};
  if (!with_pip) argv.push_back("--no-pip");
  auto r = run_cmd(argv);
  if (r.status != 0) throw std::runtime_error("shipped runtime failed: " + r.out);
}

InvokeCopy::InvokeCopy(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  // overwrite_existing lets a test run again in a folder that already holds a copy.
  fs::copy_file(fs::path(BRIVOK_BINARY_DIR) / "tests" / "tools" / "invoke", dir_ / "invoke",
                fs::copy_options::overwrite_existing);
}

std::vector<json> InvokeCopy::Out::stderr_json() const {
  std::vector<json> out;
  size_t pos = 0;
  // Splits on newlines; a final line without a newline is taken as well, because end falls back to
  // the text's size.
  while (pos < stderr_text.size()) {
    size_t end = stderr_text.find('\n', pos);
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(pos, end - pos);
    pos = end + 1;
    // Only lines starting with '{' that parse are kept, and others are dropped silently;
    // "log\n{\"a\":1}\n{bad" gives one entry.
    if (line.empty() || line[0] != '{') continue;
    try {
      out.push_back(json::parse(line));
    } catch (...) {
    }
  }
  return out;
}

InvokeCopy::Out InvokeCopy::run(const std::string& name, const json& args) const {
  platform::SpawnOptions o;
  // The arguments travel as a single argv entry holding their JSON text.
  o.argv = {(dir_ / "invoke").string(), name, args.dump()};
  auto r = platform::run_capture(o, false);
  if (!r.ok()) throw std::runtime_error("invoke: " + r.error());
  Out out;
  out.stderr_text = r->err;
  // The answer is the last line of standard output (children may print before it).
  std::string s = r->out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // With output "note\n{\"ok\":1}\n\n", the trailing newlines are stripped and last becomes
  // {"ok":1}.
  std::string last = s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  json j = json::parse(last);
  // A result counts as ok only when it has an "ok" key; otherwise its "err" member is the value.
  out.ok = j.contains("ok");
  out.value = out.ok ? j["ok"] : j["err"];
  return out;
}

}  // namespace brivok::test
