#include "backend_test_util.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "backend/run_files.hpp"
#include "data/paths.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace brivok::test {

namespace {
const fs::path kFixtures = fs::path(BRIVOK_SOURCE_DIR) / "tests" / "fixtures";
}

std::uint16_t free_port() {
  // Ports below the kernel's ephemeral range (32768+), so no client socket of
  // a test running in parallel can take the port between this check and the
  // server's bind.
  static thread_local std::mt19937 rng{std::random_device{}()};
  // Tries random ports rather than counting up, so parallel test processes seldom collide; each
  // try binds and closes at once, so the port is only known free at that instant.
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A failed bind, for example EADDRINUSE, means the port is taken; no listen is needed for the
    // check.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  // After 200 taken picks there is no port to offer, and the test fails loudly instead of binding
  // to port 0.
  throw std::runtime_error("no free loopback port");
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success only when a listener accepts; refused or unreachable both read as closed.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

fs::path make_workspace(const std::string& id, std::uint16_t port, const json& knobs) {
  fs::path dir = resolve_workspace_dir(id);
  fs::create_directories(dir / "data");
  write_text(dir / ".env", "API_PORT=" + std::to_string(port) + "\n");
  // The default json::object() is empty, so no fake_backend.json is written unless knobs are
  // given.
  if (!knobs.empty()) write_knobs(id, knobs);
  return dir;
}

void write_knobs(const std::string& id, const json& knobs) {
  write_text(resolve_workspace_dir(id) / "fake_backend.json", knobs.dump());
}

namespace {
// Created once per test process under the system temp folder.
fs::path shared_venv(const char* name, bool with_package) {
  // The mutex guards the cache, so two threads asking for the same name build that venv once.
  static std::mutex mu;
  static std::map<std::string, fs::path> made;
  std::lock_guard lk(mu);
  // A cached path is returned before any spawn, making every later call for that name cheap.
  if (auto it = made.find(name); it != made.end()) return it->second;
  // Static, so the temporary folder holding every venv outlives all tests and goes away at process
  // exit.
  static TempDir holder;
  fs::path dir = holder.path() / name;
  platform::SpawnOptions o;
  o.argv = {"python3", "-m", "venv", "--without-pip", dir.string()};
  auto r = platform::run_capture(o, true);
  // Either a spawn error or a nonzero exit of python3 aborts; the message carries stdout or the
  // spawn error.
  if (!r.ok() || r->exit_code != 0) throw std::runtime_error("venv creation failed: " + (r.ok() ? r->out : r.error()));
  // Python's site module adds each line of a .pth file in site-packages to sys.path, so the fake
  // package becomes importable without pip; every folder under lib gets one.
  if (with_package)
    for (auto& e : fs::directory_iterator(dir / "lib"))
      write_text(e.path() / "site-packages" / "fake_brivok.pth", (kFixtures / "fake_brivok").string() + "\n");
  // Cached only after a successful build, so a failure is retried on the next call.
  return made[name] = dir;
}
}  // namespace

fs::path fake_venv() { return shared_venv("venv", true); }
fs::path bare_venv() { return shared_venv("bare-venv", false); }

ShippedDriver::ShippedDriver(const fs::path& dir, const std::string& bundled_version) {
  fs::create_directories(dir);
  exe_ = dir / "invoke";
  fs::copy_file(fs::path(BRIVOK_BINARY_DIR) / "tests" / "tools" / "invoke", exe_,
                fs::copy_options::overwrite_existing);
  platform::SpawnOptions o;
  o.argv = {"bash", (kFixtures / "install_fake_server.sh").string(), dir.string()};
  // An empty version leaves the install script with its single folder argument.
  if (!bundled_version.empty()) o.argv.push_back(bundled_version);
  auto r = platform::run_capture(o, true);
  // The copied driver is useless without the fake server beside it, so an install failure ends
  // construction.
  if (!r.ok() || r->exit_code != 0) throw std::runtime_error("install_fake_server failed");
}

json ShippedDriver::run(const std::string& name, const json& args) const {
  platform::SpawnOptions o;
  o.argv = {exe_.string(), name, args.dump()};
  // The exit code is not looked at: any stdout that parses as JSON is the answer.
  auto r = platform::run_capture(o, false);
  if (!r.ok()) return json{{"err", "driver failed: " + r.error()}};
  try {
    return json::parse(r->out);
  } catch (...) {
    // stdout and stderr are joined so the failing test shows what the driver printed.
    return json{{"err", "bad driver output: " + r->out + r->err}};
  }
}

std::vector<pid_t> processes_under(const fs::path& dir) {
  std::vector<pid_t> out;
  // weakly_canonical resolves links, matching the resolved paths that /proc reports for cwd.
  std::string prefix = fs::weakly_canonical(dir).string();
  auto snap = platform::process_snapshot();
  if (!snap) return out;
  for (const auto& e : *snap) {
    std::error_code ec;
    auto cwd = fs::read_symlink("/proc/" + std::to_string(e.pid) + "/cwd", ec);
    // Processes gone meanwhile, or whose cwd link this user may not read, are skipped.
    if (ec) continue;
    std::string c = cwd.string();
    // The process_exists check drops processes that ended after the snapshot was taken.
    if (c.compare(0, prefix.size(), prefix) == 0 && platform::process_exists(e.pid))
      out.push_back(static_cast<pid_t>(e.pid));
  }
  return out;
}

void kill_processes_under(const fs::path& dir) {
  // SIGKILL cannot be caught, so the fake backends end without running shutdown code.
  for (pid_t p : processes_under(dir)) ::kill(p, SIGKILL);
}

UnrelatedProcess::UnrelatedProcess() {
  platform::SpawnOptions o;
  o.argv = {"sleep", "120"};
  auto r = platform::spawn(o);
  if (!r.ok()) throw std::runtime_error("spawn sleep failed");
  pid_ = *r;
}

UnrelatedProcess::~UnrelatedProcess() {
  // A failed spawn throws before pid_ is set, so a pid_ of -1 means there is nothing to kill.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool UnrelatedProcess::alive() const { return platform::process_exists(pid()); }

namespace {

// Root, in a user namespace that maps `uid` (a user other than root is root
// only in the namespace of private_ns.sh, which maps no other user).
bool can_start_as(uid_t uid) {
  // Only an effective uid of root may switch to another user with setresuid.
  if (::geteuid() != 0) return false;
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  // Each uid_map line is "inside outside count"; the uid is mapped when inside <= uid < inside +
  // count. Writing the second test as uid - inside < count avoids overflow when the full range 0 0
  // 4294967295 is mapped.
  while (map >> inside >> outside >> count)
    if (inside <= uid && uid - inside < count) return true;
  return false;
}

}  // namespace

OtherUsersBackend::OtherUsersBackend() {
  if (!can_start_as(kUid)) {
    // pid_ stays -1, so started() is false and the test can skip with this reason.
    why_not_ = "only root, with that user in its user namespace, can start a process of another user";
    return;
  }
  // In /tmp, which that user can reach (this user's temporary folders are
  // private).
  char tmpl[] = "/tmp/brivok-other-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created folder's name.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(dir_ / "brivok");
  write_text(dir_ / "brivok" / "__init__.py", "");
  write_text(dir_ / "brivok" / "main.py", "import time\nwhile True:\n    time.sleep(60)\n");
  // Every path the child must read is handed to that user, since after setresuid it has no other
  // rights here.
  for (const auto& p : {dir_, dir_ / "brivok", dir_ / "brivok" / "__init__.py", dir_ / "brivok" / "main.py"}) {
    if (::chown(p.c_str(), kUid, kUid) != 0) throw std::runtime_error("chown failed: " + p.string());
  }
  ::chmod(dir_.c_str(), 0755);
  // execve does no PATH lookup, so the bare name is only a last resort.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string pythonpath = "PYTHONPATH=" + dir_.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    sigset_t none;
    // A forked child inherits the parent's signal mask; clearing it lets SIGKILL-free signals such
    // as SIGTERM reach the interpreter as usual.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Order matters: groups and gid must change while still root, because after setresuid the
    // process can no longer change them. Exit 126 tells setup failure apart from exec failure
    // (127).
    if (::chdir(dir_.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 ||
        ::setresuid(kUid, kUid, kUid) != 0)
      ::_exit(126);
    const char* argv[] = {"python3", "-m", "brivok.main", "serve", nullptr};
    // A fixed environment, so nothing of the test's environment leaks into the other user's
    // process.
    const char* envp[] = {"PATH=/usr/bin:/bin", pythonpath.c_str(), "PYTHONDONTWRITEBYTECODE=1", nullptr};
    ::execve(python.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  // Started once it runs the interpreter as that user.
  const bool running = wait_until(kStateWaitSecs, [&] {
    auto argv = platform::process_argv(pid());
    auto ids = platform::process_uids(pid());
    // Before execve the child still shows the test binary's argv, and before setresuid root's uid,
    // so both checks together mean the interpreter runs as that user.
    return argv && argv->size() == 4 && (*argv)[2] == "brivok.main" && ids && ids->real == kUid;
  });
  if (!running) throw std::runtime_error("another user's backend did not start");
}

OtherUsersBackend::~OtherUsersBackend() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  // Errors are swallowed into ec, since a destructor must not throw.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool OtherUsersBackend::alive() const { return started() && platform::process_exists(pid()); }

bool process_gone(std::uint32_t pid) { return !platform::process_exists(pid); }

bool wait_until(double secs, const std::function<bool()>& pred) {
  // The deadline uses steady_clock, so wall-clock changes cannot lengthen or cut the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a state reached during the final sleep still counts;
  // with secs <= 0 this is the only check.
  return pred();
}

void drop_backend_child() {
  auto& slot = backend_child_slot();
  std::lock_guard lk(slot.mu);
  if (slot.record) {
    // Killed then waited on, so the child is reaped before the record is dropped and leaves no
    // zombie.
    slot.record->child->kill();
    slot.record->child->wait();
    slot.record.reset();
  }
}

void BackendTest::TearDown() {
  // The held child goes first so its wait reaps it; the sweep then catches anything else started
  // under the root.
  drop_backend_child();
  kill_processes_under(root_.root());
}

}  // namespace brivok::test
