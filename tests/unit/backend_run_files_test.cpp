// Pid and heartbeat files, liveness and identity, the port probe, the log
// tail: real files under a temporary data root and real processes.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/recognition.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "backend_test_util.hpp"
#include "data/paths.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace brivok {
namespace {

using test::TempRoot;
using test::write_text;
using test::read_text;

void write_pid(const std::string& ws, const std::string& bytes) {
  fs::create_directories(resolve_run_dir());
  write_text(resolve_pid_file_path(ws), bytes);
}

TEST(BackendRunFiles, ReadsPidFileForms) {
  TempRoot root;
  struct Case {
    std::string bytes;
    std::optional<std::uint32_t> pid;
    std::string started_by = kLauncherMarker;
    std::uint64_t started_at = 0;
  };
  const Case cases[] = {
      {"  1234\r\n", 1234u},
      {"+1234", 1234u},
      {"-1234", std::nullopt},
      {"0", std::nullopt},
      {"12 34", std::nullopt},
      {"4294967296", std::nullopt},
      {"4294967295", 4294967295u},
      {"\xc2\xa0" "77\xe3\x80\x80", 77u},  // Unicode white space trimmed
      {"{\"pid\": 0, \"started_by\": \"x\", \"started_at\": 5}", std::nullopt},
      {"{\"pid\": 42}", 42u},
      {"{\"pid\": 42, \"started_by\": \"external\", \"extra\": [1]}", 42u, "external"},
      {"{\"pid\": 42, \"started_by\": \"desktop\", \"started_at\": 1700000000}", 42u, "desktop", 1700000000u},
      {"{\"pid\": 42, \"pid\": 43}", std::nullopt},
      {"{\"pid\": \"42\"}", std::nullopt},
      {"{\"pid\": 42} x", std::nullopt},
      {"\xff\xfe" "42", std::nullopt},  // not UTF-8
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_pid("w", c.bytes);
    auto rec = read_pid_file("w");
    ASSERT_EQ(rec.has_value(), c.pid.has_value());
    if (!rec) continue;
    EXPECT_EQ(rec->pid, *c.pid);
    EXPECT_EQ(rec->started_by, c.started_by);
    EXPECT_EQ(rec->started_at, c.started_at);
  }
  fs::remove(resolve_pid_file_path("w"));
  EXPECT_FALSE(read_pid_file("w"));
}

TEST(BackendRunFiles, WritesExactPidFileBytesAtomically) {
  TempRoot root;
  fs::create_directories(resolve_run_dir());
  write_text(resolve_pid_file_path("w"), "old content that is much longer than the new record ..........");
  auto before = get_unix_time_secs();
  ASSERT_TRUE(write_pid_file("w", 4321).ok());
  auto after = get_unix_time_secs();
  std::string bytes = read_text(resolve_pid_file_path("w"));
  auto rec = read_pid_file("w");
  ASSERT_TRUE(rec);
  EXPECT_GE(rec->started_at, before);
  EXPECT_LE(rec->started_at, after);
  EXPECT_EQ(bytes, "{\n  \"pid\": 4321,\n  \"started_by\": \"desktop\",\n  \"started_at\": " +
                       std::to_string(rec->started_at) + "\n}");
  // Nothing but the pid file is left in run (no temporary files).
  int n = 0;
  for (auto& e : fs::directory_iterator(resolve_run_dir())) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  // Without the run folder the write fails and names the step.
  fs::remove_all(resolve_run_dir());
  auto st = write_pid_file("w", 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("write pid file: ", 0), 0u);
}

TEST(BackendRunFiles, HeartbeatAgeAndStaleness) {
  TempRoot root;
  fs::path hb = resolve_heartbeat_path("w");
  fs::create_directories(hb.parent_path());
  EXPECT_FALSE(is_heartbeat_stale("w"));
  auto st0 = build_service_status("w", false, std::nullopt, "p");
  EXPECT_EQ(st0.heartbeatPhase, "");
  EXPECT_FALSE(st0.heartbeatStale);
  EXPECT_FALSE(st0.heartbeatAgeSecs);

  struct Case {
    double age;
    bool stale60;
    bool stale30;
  };
  // Whole seconds: the clock is read in whole seconds, so an age may read one more if a second
  // begins between the write and the check; 59 stays at most 60, which is not stale.
  for (Case c : {Case{10, false, false}, Case{31, false, true}, Case{59, false, true}, Case{61, true, true},
                 Case{-20, false, false}}) {
    SCOPED_TRACE(c.age);
    double ts = static_cast<double>(get_unix_time_secs()) - c.age;
    write_text(hb, json{{"pid", 1}, {"timestamp", ts}, {"phase", "ready"}}.dump());
    EXPECT_EQ(is_heartbeat_stale("w"), c.stale60);
    auto st = build_service_status("w", true, 7u, "p");
    EXPECT_EQ(st.heartbeatPhase, "ready");
    EXPECT_EQ(st.heartbeatStale, c.stale30);
    EXPECT_NEAR(*st.heartbeatAgeSecs, c.age, 1.01);
  }
  write_text(hb, "{\"pid\": 1, \"timestamp\": 5}");
  auto st = build_service_status("w", true, 7u, "p");
  EXPECT_EQ(st.heartbeatPhase, "");
  EXPECT_TRUE(st.heartbeatAgeSecs.has_value());
  write_text(hb, "{\"pid\": 1}");
  EXPECT_FALSE(is_heartbeat_stale("w"));
  remove_heartbeat_file("w");
  remove_heartbeat_file("w");  // a missing file is fine
  EXPECT_FALSE(fs::exists(hb));
}

TEST(BackendRunFiles, LivenessIdentityAndTermination) {
  test::UnrelatedProcess sleeper;
  const auto pid = sleeper.pid();
  EXPECT_FALSE(is_pid_alive(0));
  EXPECT_TRUE(is_pid_alive(pid));
  auto start = platform::process_start_time(pid);
  ASSERT_TRUE(start);
  EXPECT_NEAR(static_cast<double>(*start), static_cast<double>(get_unix_time_secs()), 3);
  // An unrelated process is no backend, whatever a record says of it.
  EXPECT_FALSE(verify_pid_identity("w", PidFileData{pid}));
  EXPECT_FALSE(is_backend_process(pid));
  EXPECT_FALSE(verify_pid_identity("w", PidFileData{0}));

  ASSERT_TRUE(terminate_pid(pid).ok());
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return !is_pid_alive(pid); }));  // a zombie is not alive
  EXPECT_FALSE(verify_pid_identity("w", PidFileData{pid}));
  EXPECT_TRUE(terminate_pid(pid).ok());  // already gone
  EXPECT_TRUE(terminate_pid(0).ok());
  // A process this user may not signal (init) that keeps running.
  if (::getuid() != 0) {
    auto st = terminate_pid(1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "无法打开进程（pid=1），权限不足或进程不存在");
  }
}

// Another user's process is not this program's to watch or stop: kill(2)'s
// rule for a sender without privilege decides, for root as well.
TEST(BackendRunFiles, OnlyThisUsersProcessesLive) {
  struct Rule {
    const char* what;
    uid_t real, effective;
    platform::ProcessUids target;
    bool own;
  } rules[] = {
      {"this user's", 1000, 1000, {1000, 1000, 1000}, true},
      {"another user's, as a user", 1000, 1000, {1001, 1001, 1001}, false},
      {"root's, as a user", 1000, 1000, {0, 0, 0}, false},
      {"another user's, as root", 0, 0, {1000, 1000, 1000}, false},
      {"root's, as root", 0, 0, {0, 0, 0}, true},
      {"a set-user-id program this user started", 1000, 1000, {1000, 0, 0}, true},
      {"this user's only in effect", 1000, 1000, {0, 1000, 0}, false},
      {"this user's as its saved id", 1000, 1000, {0, 0, 1000}, true},
      {"the owner's, from a set-user-id program", 1000, 0, {0, 0, 0}, true},
  };
  for (const auto& r : rules)
    EXPECT_EQ(platform::may_signal_unprivileged(r.real, r.effective, r.target), r.own) << r.what;

  test::UnrelatedProcess own;
  EXPECT_TRUE(platform::process_is_own(own.pid()));
  EXPECT_TRUE(is_pid_alive(own.pid()));
  // Another user's process: one that looks like a backend where this runs as
  // root (which can start it), else init, which is root's.
  test::OtherUsersBackend other;
  const std::uint32_t foreign = other.started() ? other.pid() : 1;
  auto ids = platform::process_uids(foreign);
  ASSERT_TRUE(ids);
  if (ids->real == ::getuid()) GTEST_SKIP() << "no process of another user here: " << other.why_not();
  EXPECT_TRUE(platform::process_exists(foreign));
  EXPECT_FALSE(platform::process_is_own(foreign));
  EXPECT_FALSE(is_pid_alive(foreign));
  EXPECT_FALSE(is_backend_process(foreign));
  EXPECT_FALSE(verify_pid_identity("w", PidFileData{foreign}));
  EXPECT_FALSE(platform::process_is_own(0));
}

// A pid file proves nothing by itself, its start time included: the
// process it names is the root's backend only when it is the platform's
// server serving the root: running from it (its working folder there, or its
// executable as it was named), started with BRIVOK_ROOT naming it (as the
// program and its command shims start it; compared where the paths really
// lead), or holding the listening socket of its workspace's API port while
// the record's start time fits it. Never the program itself or pid 1.
TEST(BackendRunFiles, IdentityIsTheServerServingTheRoot) {
  TempRoot root;
  test::TempDir outside;
  const fs::path venv = test::fake_venv();
  // The root's own virtual environment: its interpreter a link out of it.
  fs::create_directories(root.root());
  fs::create_directory_symlink(venv, root.root() / "venv");
  fs::create_directory_symlink(root.root(), outside.path() / "root-link");
  const fs::path ws = root.root() / "workspaces" / "w1";
  const fs::path on_port = outside.path() / "on-port";
  const std::uint16_t ws_port = test::free_port();
  write_text(ws / ".env", "API_PORT=" + std::to_string(ws_port) + "\n");
  write_text(on_port / ".env", "API_PORT=" + std::to_string(ws_port) + "\n");
  write_text(outside.path() / ".env", "API_PORT=" + std::to_string(test::free_port()) + "\n");
  fs::create_directories(outside.path() / "other-root");
  const std::string py = (venv / "bin" / "python").string();
  const std::string roots_py = (root.root() / "venv" / "bin" / "python").string();
  const std::vector<std::string> serve = {py, "-m", "brivok.main", "serve"};
  using Env = std::optional<std::string>;  // BRIVOK_ROOT; none: not set
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    fs::path cwd;
    Env brivok_root;
    bool backend;
    std::int64_t record_offset = 0;  // of the record's start time from the process's
  } const cases[] = {
      {"the server in a workspace of the root", serve, ws, std::nullopt, true},
      {"the server of the root's environment, from elsewhere", {roots_py, "-m", "brivok.main", "serve"},
       outside.path(), std::nullopt, true},
      {"the server of another folder", serve, outside.path(), std::nullopt, false},
      {"the server of another folder, started for the root", serve, outside.path(), root.root().string(), true},
      {"the same, the root named through a link", serve, outside.path(), (outside.path() / "root-link").string(), true},
      {"the same, the root named from its working folder", serve, outside.path(), "root-link", true},
      {"the server of another folder, started for another root", serve, outside.path(),
       (outside.path() / "other-root").string(), false},
      {"the server of another folder on the workspace's port", serve, on_port, std::nullopt, true},
      {"the same, the record's start time 30 s later", serve, on_port, std::nullopt, false, 30},
      {"the same, the record's start time 30 s earlier", serve, on_port, std::nullopt, false, -30},
      {"the server of another root on the workspace's port", serve, on_port,
       (outside.path() / "other-root").string(), false},
      {"another program in the root", {"sleep", "600"}, ws, root.root().string(), false},
      {"another program of the root's environment", {roots_py, "-c", "import time; time.sleep(600)"}, ws,
       root.root().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SpawnOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    o.env = platform::environment_map();
    if (c.brivok_root) (*o.env)["BRIVOK_ROOT"] = *c.brivok_root;
    else o.env->erase("BRIVOK_ROOT");
    auto child = platform::spawn(o);
    ASSERT_TRUE(child.ok());
    const auto pid = static_cast<std::uint32_t>(*child);
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return platform::process_argv(pid) == c.argv; }));
    if (c.cwd == on_port) {
      ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::port_open(ws_port); }));
    }
    auto start = platform::process_start_time(pid);
    ASSERT_TRUE(start);
    const PidFileData record{pid, kExternalMarker, static_cast<std::uint64_t>(static_cast<std::int64_t>(*start) + c.record_offset)};
    EXPECT_EQ(verify_pid_identity("w1", record), c.backend);
    ::kill(*child, SIGKILL);
    int st;
    ::waitpid(*child, &st, 0);
    EXPECT_FALSE(verify_pid_identity("w1", record));  // gone
    EXPECT_EQ(judge_pid_record("w1", record), BackendVerdict::Gone);
  }
  // Whatever its name and wherever it runs, never the program itself or pid 1.
  for (std::uint32_t pid : {static_cast<std::uint32_t>(::getpid()), 1u})
    EXPECT_FALSE(verify_pid_identity("w1", PidFileData{pid})) << pid;
}

TEST(BackendRunFiles, RecognisesBackendProcesses) {
  test::TempDir dir;
  // A script named brivok-server (the shipped server's process name).
  test::ShippedDriver shipped(dir.path() / "app");
  auto venv = test::fake_venv();
  fs::path server = dir.path() / "app" / "resources" / "brivok-server" / "brivok-server";
  std::string py = (venv / "bin" / "python").string();
  write_text(dir.path() / ".env", "API_PORT=" + std::to_string(test::free_port()) + "\n");
  // The bridge module as the program runs it: a stand-in that stays up
  // (the working folder comes first on the module path).
  const fs::path stub = dir.path() / "stub";
  write_text(stub / "brivok" / "__init__.py", "");
  write_text(stub / "brivok" / "setup_center" / "__init__.py", "");
  write_text(stub / "brivok" / "setup_center" / "bridge.py", "import time\ntime.sleep(30)\n");
  // The package's console script in a virtual environment, the same script
  // in a plain "bin" folder and in a user's ~/.local/bin (installed with
  // pip --user, run by the system's python3), and scripts that merely carry
  // the word.
  const std::string script = "#!" + py + "\nimport time\ntime.sleep(30)\n";
  const fs::path venv_script = dir.path() / "env" / "bin" / "brivok";
  write_text(dir.path() / "env" / "pyvenv.cfg", "home = /usr/bin\n");
  write_text(venv_script, script);
  const fs::path plain_script = dir.path() / "plain" / "bin" / "brivok";
  write_text(plain_script, script);
  const fs::path user_script = dir.path() / "home" / "u" / ".local" / "bin" / "brivok";
  write_text(user_script, script);
  const fs::path other_script = dir.path() / "env" / "bin" / "tool";
  write_text(other_script, script);
  const fs::path alike_script = dir.path() / "plain" / "bin" / "brivok-tool";
  write_text(alike_script, script);
  for (const auto& f : {venv_script, plain_script, user_script, other_script, alike_script})
    fs::permissions(f, fs::perms::owner_all, fs::perm_options::add);
  const std::string python3 = "/usr/bin/python3";  // the system interpreter, as a user runs it
  struct Case {
    std::vector<std::string> argv;
    fs::path cwd;
    bool backend;
    bool serve;
    bool server;  // the platform's server itself (the bridge is not)
  };
  // The platform's own processes count; "brivok" in another argument, a -c
  // text or another script does not.
  const Case cases[] = {
      {{server.string(), "serve"}, dir.path(), true, false, true},
      {{py, "-u", "-m", "brivok.main", "serve"}, dir.path(), true, true, true},
      {{py, "-m", "brivok.setup_center.bridge", "list-providers"}, stub, true, false, false},
      {{venv_script.string(), "serve"}, dir.path(), true, false, true},
      {{py, "env/bin/brivok", "serve"}, dir.path(), true, false, true},  // relative to its working folder
      {{plain_script.string(), "serve"}, dir.path(), true, false, true},
      {{python3, user_script.string(), "serve"}, dir.path(), true, false, true},
      {{python3, "-u", user_script.string(), "serve"}, dir.path(), true, false, true},
      {{venv_script.string(), "list-providers"}, dir.path(), false, false, false},
      {{python3, user_script.string(), "status"}, dir.path(), false, false, false},
      {{python3, alike_script.string(), "serve"}, dir.path(), false, false, false},
      {{other_script.string(), "brivok", "serve"}, dir.path(), false, false, false},
      {{python3, other_script.string(), user_script.string(), "serve"}, dir.path(), false, false, false},
      {{py, "-c", "import time; time.sleep(30)", "-m", "brivok.main", "serve"}, dir.path(), false, false, false},
      {{py, "-c", "import time; time.sleep(30)", user_script.string(), "serve"}, dir.path(), false, false, false},
      {{py, "-c", "import time; time.sleep(30)", "brivok.main"}, dir.path(), false, false, false},
      {{py, "-c", "import time; time.sleep(30)", "brivok.setup_center.bridge", "list-providers"}, dir.path(), false,
       false, false},
      {{"python3", "-c", "import time; time.sleep(30)", "--workspace=/home/u/.brivok"}, dir.path(), false, false,
       false},
      {{"sleep", "30"}, dir.path(), false, false, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    SCOPED_TRACE(line);
    platform::SpawnOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    auto pid = platform::spawn(o);
    ASSERT_TRUE(pid.ok());
    std::uint32_t p = static_cast<std::uint32_t>(*pid);
    // Wait until the child has executed its program (the command line shows it).
    test::wait_until(test::kStateWaitSecs, [&] {
      auto cmd = platform::process_cmdline(p);
      return cmd && cmd->find(c.argv.back()) != std::string::npos;
    });
    EXPECT_EQ(is_backend_process(p), c.backend);
    EXPECT_EQ(is_server_process(p), c.server);
    auto cmd = platform::process_cmdline(p);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(is_python_serve_argv(*platform::process_argv(p)), c.serve);
    ::kill(*pid, SIGKILL);
    int st;
    ::waitpid(*pid, &st, 0);
    EXPECT_FALSE(is_backend_process(p));  // gone
  }
}

TEST(BackendRunFiles, PortProbe) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(is_port_free(port));
  ::close(fd);
  EXPECT_TRUE(is_port_free(port));
}

TEST(BackendRunFiles, StartLockIsExclusiveAndReleased) {
  TempRoot root;
  {
    auto a = StartLockGuard::take("w");
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(fs::exists(resolve_lock_file_path("w")));
    auto b = StartLockGuard::take("w");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "另一个启动操作正在进行中，请稍候");
    EXPECT_TRUE(StartLockGuard::take("other").ok());
  }
  EXPECT_FALSE(fs::exists(resolve_lock_file_path("w")));
}

TEST(BackendRunFiles, ServerPlaces) {
  EXPECT_EQ(resolve_venv_python("/v"), fs::path("/v/bin/python"));
  EXPECT_EQ(resolve_shipped_server_exe().filename(), "brivok-server");
  EXPECT_EQ(resolve_shipped_server_dir().parent_path().filename(), "resources");
}

TEST(BackendRunFiles, Utf8TailStartsAtCharacterBoundary) {
  std::string text = "ab" + std::string("\xe4\xb8\xad") + "cd";  // ab中cd
  EXPECT_EQ(utf8_tail(text, 4), "cd");  // the cut falls inside 中
  EXPECT_EQ(utf8_tail(text, 5), "\xe4\xb8\xad" "cd");
  EXPECT_EQ(utf8_tail(text, 100), text);
}

}  // namespace
}  // namespace brivok
