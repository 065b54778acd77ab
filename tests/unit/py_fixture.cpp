#include "py_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/env.hpp"
#include "platform/spawn.hpp"

namespace brivok::test {

fs::path fixtures_dir() { return fs::path(BRIVOK_SOURCE_DIR) / "tests" / "fixtures"; }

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
  if (!r.ok()) throw std::runtime_error("cannot run " + argv[0] + ": " + r.error());
  return Cmd{r->exit_code, r->out};
}

PyServer::PyServer(const std::string& script, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env, const fs::path& cwd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  platform::SpawnOptions o;
  o.argv = {python3().string(), (fixtures_dir() / script).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto e = platform::environment_map();
  for (const auto& [k, v] : env) e[k] = v;
  o.env = e;
  if (!cwd.empty()) o.cwd = cwd;
  o.stdout_fd = p[1];
  o.stderr_fd = 2;
  auto pid = platform::spawn(o);
  ::close(p[1]);
  if (!pid.ok()) {
    ::close(p[0]);
    throw std::runtime_error("spawn server: " + pid.error());
  }
  pid_ = *pid;
  std::string line;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(p[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("server " + script + " gave no port: " + line);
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
  auto site = run_cmd({(venv / "bin" / "python").string(), "-c", "import sysconfig;print(sysconfig.get_paths()['purelib'])"});
  std::string dir = site.out.substr(0, site.out.find('\n'));
  write_text(fs::path(dir) / "fake_brivok.pth", (fixtures_dir() / "fake_brivok").string() + "\n");
}

void make_pip_venv(const fs::path& venv) {
  auto r = run_cmd({python3().string(), "-m", "venv", venv.string()});
  if (r.status != 0) throw std::runtime_error("venv failed: " + r.out);
}

fs::path build_fake_wheel(const fs::path& dir) {
  fs::create_directories(dir);
  std::string code =
      "import sys; sys.path.insert(0, sys.argv[1]); import wheel_backend; print(wheel_backend.build_wheel(sys.argv[2]))";
  auto r = run_cmd({python3().string(), "-c", code, (fixtures_dir() / "fake_brivok" / "_build").string(), dir.string()});
  if (r.status != 0) throw std::runtime_error("wheel build failed: " + r.out);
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
  fs::copy_file(fs::path(BRIVOK_BINARY_DIR) / "tests" / "tools" / "invoke", dir_ / "invoke",
                fs::copy_options::overwrite_existing);
}

std::vector<json> InvokeCopy::Out::stderr_json() const {
  std::vector<json> out;
  size_t pos = 0;
  while (pos < stderr_text.size()) {
    size_t end = stderr_text.find('\n', pos);
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(pos, end - pos);
    pos = end + 1;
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
  o.argv = {(dir_ / "invoke").string(), name, args.dump()};
  auto r = platform::run_capture(o, false);
  if (!r.ok()) throw std::runtime_error("invoke: " + r.error());
  Out out;
  out.stderr_text = r->err;
  // The answer is the last line of standard output (children may print before it).
  std::string s = r->out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::string last = s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  json j = json::parse(last);
  out.ok = j.contains("ok");
  out.value = out.ok ? j["ok"] : j["err"];
  return out;
}

}  // namespace brivok::test
