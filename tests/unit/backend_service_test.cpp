// The service commands on real fake backends: start from a venv (in this
// process, so the child slot is exercised) and from the shipped layout
// (through a copy of the invoke driver), stop, status, pid-alive and log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "backend_test_util.hpp"
#include "outside_process.hpp"
#include "py_fixture.hpp"
#include "data/paths.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace brivok {
namespace {

using test::make_workspace;
using test::read_text;
using test::write_text;

// Fixture for the service command tests. Its invoke turns each result into a json with exactly one
// key, ok or err, so a test can check success with contains("ok") and print the whole answer when
// it fails.
class BackendService : public test::BackendTest {
 protected:
  // The fake venv fixture's path as text, which is the form the venvDir argument takes.
  std::string venv() { return test::fake_venv().string(); }
  // Calls the command in this process, so a started backend becomes this process's child and lands
  // in the child slot.
  json invoke(const std::string& name, const json& args) {
    auto r = test::invoke(name, args);
    return r.ok ? json{{"ok", r.value}} : json{{"err", r.value}};
  }
};

// Starts through the in-process command, then checks the pid file, the server's working folder and
// environment, status, a repeated start, and finally the stop and what it clears.
TEST_F(BackendService, StartsFromVenvAndStops) {
  const auto port = test::free_port();
  // The port goes into the workspace so the fake backend listens on it, which lets the stop be
  // checked for freeing it.
  fs::path ws = make_workspace("w1", port);
  // Inherited Python variables never reach the server.
  test::ScopedEnv pp("PYTHONPATH", "/nowhere");
  // Both variables are set for the rest of the test so the environment checks below show the start
  // drops them instead of passing them through.
  test::ScopedEnv ve("VIRTUAL_ENV", "/nowhere");

  auto r = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json st = r["ok"];
  EXPECT_TRUE(st["running"].get<bool>());
  const auto pid = st["pid"].get<std::uint32_t>();
  EXPECT_EQ(st["pidFile"], platform::path_text(resolve_pid_file_path("w1")));
  // The start lock is already gone by the time start returns.
  EXPECT_FALSE(fs::exists(resolve_lock_file_path("w1")));

  // The pid file holds exactly the record of the child.
  auto rec = read_pid_file("w1");
  ASSERT_TRUE(rec);
  // The exact bytes are compared: a two-space indent, keys in the order pid, started_by,
  // started_at, and no trailing newline. started_at comes from the parsed record because its value
  // can't be known in advance.
  EXPECT_EQ(read_text(resolve_pid_file_path("w1")),
            "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"started_by\": \"desktop\",\n  \"started_at\": " +
                std::to_string(rec->started_at) + "\n}");

  // The server ran in the workspace with its variables.
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return fs::exists(ws / "data" / "fake_backend_start.json"); }));
  json seen = json::parse(read_text(ws / "data" / "fake_backend_start.json"));
  EXPECT_EQ(seen["pid"], pid);
  // Compared with the canonical form so a workspace path that passes through a link still matches
  // the resolved cwd the child reports.
  EXPECT_EQ(fs::path(seen["cwd"].get<std::string>()), fs::canonical(ws));
  EXPECT_EQ(seen["argv"].back(), "serve");
  const json& env = seen["env"];
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_EQ(env["BRIVOK_ROOT"], resolve_root_dir().string());
  EXPECT_EQ(env["LLM_ENDPOINTS_CONFIG"], (ws / "data" / "llm_endpoints.json").string());
  EXPECT_FALSE(env.contains("PYTHONPATH"));
  EXPECT_FALSE(env.contains("VIRTUAL_ENV"));
  // No modules folder exists here, so the variable is left out entirely;
  // PassesOptionalModuleFolders covers the case where it is set.
  EXPECT_FALSE(env.contains("BRIVOK_MODULE_PATHS"));

  // Status and a second start agree with the slot's child, without a lock.
  auto s = invoke("brivok_service_status", {{"workspaceId", "w1"}});
  EXPECT_EQ(s["ok"]["running"], true);
  EXPECT_EQ(s["ok"]["pid"], pid);
  // A heartbeat naming another pid with an ancient timestamp. The repeated start must still answer
  // with the slot's child, neither starting a second backend nor stopping the first.
  write_text(resolve_heartbeat_path("w1"), "{\"pid\": 1, \"timestamp\": 1}");
  auto again = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
  EXPECT_EQ(again["ok"]["pid"], pid);
  EXPECT_EQ(invoke("brivok_check_pid_alive", {{"workspaceId", "w1"}})["ok"], true);

  auto stop = invoke("brivok_service_stop", {{"workspaceId", "w1"}});
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  EXPECT_EQ(stop["ok"]["running"], false);
  EXPECT_TRUE(stop["ok"]["pid"].is_null());
  // Checked without waiting, so for the slot's own child the stop returns only after the process
  // is gone.
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(is_port_free(port));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
  // The stop removes the heartbeat file as well as the pid file, so a later status can't read a
  // dead run's heartbeat.
  EXPECT_FALSE(fs::exists(resolve_heartbeat_path("w1")));
  EXPECT_EQ(invoke("brivok_service_status", {{"workspaceId", "w1"}})["ok"]["running"], false);
  EXPECT_EQ(invoke("brivok_check_pid_alive", {{"workspaceId", "w1"}})["ok"], false);
}

// The driver runs each command in a separate process. The venvDir doesn't exist, so the start must
// fall back to the shipped server, whose process name is brivok-server.
TEST_F(BackendService, StartsFromShippedLayoutThroughDriver) {
  test::TempDir app;
  test::ShippedDriver driver(app.path() / "bin");
  const auto port = test::free_port();
  make_workspace("w1", port);
  auto r = driver.run("brivok_service_start", {{"venvDir", "/no/venv"}, {"workspaceId", "w1"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const auto pid = r["ok"]["pid"].get<std::uint32_t>();
  EXPECT_EQ(platform::process_comm(pid), "brivok-server");
  // Another process finds it through the pid file.
  auto s = driver.run("brivok_service_status", {{"workspaceId", "w1"}});
  EXPECT_EQ(s["ok"]["running"], true);
  EXPECT_EQ(s["ok"]["pid"], pid);
  // The heartbeat is written by the backend after it starts, so the test waits for it before
  // checking the heartbeat fields of the status.
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return fs::exists(resolve_heartbeat_path("w1")); }));
  s = invoke("brivok_service_status", {{"workspaceId", "w1"}});
  EXPECT_EQ(s["ok"]["running"], true);
  EXPECT_EQ(s["ok"]["heartbeatPhase"], "running");
  EXPECT_EQ(s["ok"]["heartbeatStale"], false);
  // A start from another process answers the running backend.
  EXPECT_EQ(driver.run("brivok_service_start", {{"venvDir", "/no/venv"}, {"workspaceId", "w1"}})["ok"]["pid"], pid);

  auto stop = driver.run("brivok_service_stop", {{"workspaceId", "w1"}});
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  EXPECT_EQ(stop["ok"]["running"], false);
  // The backend is not a child of this test process, so its exit is only observed by waiting.
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(pid); }));
  EXPECT_TRUE(is_port_free(port));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
}

TEST_F(BackendService, EarlyExitFailsWithLogTail) {
  test::PatientEarlyExitCheck patient;
  // This workspace makes the fake backend print the given line and exit at once.
  make_workspace("w1", test::free_port(), {{"exit_immediately", true}, {"output", "boom: bad config\n"}});
  // An older run's output precedes: the tail keeps the last 6000 bytes.
  fs::create_directories(resolve_workspace_dir("w1") / "logs");
  // 10000 bytes of an older run, more than the tail keeps, so the tail has to cut into them.
  write_text(resolve_service_log_path("w1"), std::string(10000, 'x') + "\n");
  auto r = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
  ASSERT_TRUE(r.contains("err")) << r.dump();
  const std::string e = r["err"];
  const std::string head = "brivok serve 似乎启动后立即退出（PID=";
  // rfind with position 0 only matches at the start, so this asserts that the message begins with
  // head.
  ASSERT_EQ(e.rfind(head, 0), 0u) << e;
  std::string expect_mid = "）。\n请查看服务日志：" + platform::path_text(resolve_service_log_path("w1")) +
                           "\n\n--- log tail ---\n";
  auto mid = e.find(expect_mid);
  ASSERT_NE(mid, std::string::npos) << e;
  // Everything after the marker is the tail. Its 6000 bytes end with the new run's line, so the
  // line lies inside the tail.
  std::string tail = e.substr(mid + expect_mid.size());
  EXPECT_EQ(tail.size(), 6000u);
  EXPECT_NE(tail.find("boom: bad config"), std::string::npos);
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
  EXPECT_FALSE(fs::exists(resolve_lock_file_path("w1")));
  // The slot is read under its mutex. An empty record shows that the failed start did not keep the
  // dead child.
  std::lock_guard lk(backend_child_slot().mu);
  EXPECT_FALSE(backend_child_slot().record);  // reaped and dropped
}

TEST_F(BackendService, StartRefusals) {
  make_workspace("w1", test::free_port());
  // Another start holds the lock: refused, the lock stays.
  fs::create_directories(resolve_run_dir());
  // An empty lock file stands for a start already in progress. The refused start must leave the
  // lock alone because it belongs to that other start.
  write_text(resolve_lock_file_path("w1"), "");
  auto r = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
  EXPECT_EQ(r["err"], "另一个启动操作正在进行中，请稍候");
  EXPECT_TRUE(fs::exists(resolve_lock_file_path("w1")));
  // Removed so that the later cases get past the lock check and reach the check they test.
  fs::remove(resolve_lock_file_path("w1"));

  // Neither shipped server nor venv interpreter.
  r = invoke("brivok_service_start", {{"venvDir", "/no/venv"}, {"workspaceId", "w1"}});
  std::string shipped_dir = platform::path_text(resolve_shipped_server_dir());
  // Neither the shipped server nor the venv interpreter exists, so the message lists both paths it
  // checked and two ways to set things up.
  EXPECT_EQ(r["err"], "后端可执行文件不存在: /no/venv/bin/python\n已检查路径:\n  - bundled: " + shipped_dir +
                          "/brivok-server\n  - venv: /no/venv/bin/python\n请尝试: 1) 在桌面程序中按 Ctrl+Shift+O 重新运行初始设置（将自动创建 venv "
                          "并安装后端）  2) 或在终端中安装: python3 -m venv \"/no/venv\" && \"/no/venv/bin/pip\" install brivok");
  // The message must not mention quickstart.
  EXPECT_EQ(r["err"].get<std::string>().find("quickstart"), std::string::npos);
  EXPECT_FALSE(fs::exists(resolve_lock_file_path("w1")));

  // A venv whose package is missing (a failed install): said so, with the
  // way to install it, and nothing is started.
  const std::string bare = test::bare_venv().string();
  r = invoke("brivok_service_start", {{"venvDir", bare}, {"workspaceId", "w1"}});
  EXPECT_EQ(r["err"], "后端未安装：venv 中没有 brivok 包（" + bare + "/bin/python）。\n请尝试: 1) 在桌面程序中按 Ctrl+Shift+O "
                      "重新运行初始设置（将自动安装后端）  2) 或在终端中安装: \"" + bare + "/bin/python\" -m pip install brivok");
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
  EXPECT_FALSE(fs::exists(resolve_lock_file_path("w1")));
  // No process was left running under the root.
  EXPECT_TRUE(test::processes_under(resolve_root_dir()).empty());

  // Ids that are not plain folder names never form paths.
  for (const char* bad : {"../x", "", "a/b"}) {
    for (const char* cmd : {"brivok_service_start", "brivok_service_stop", "brivok_service_status",
                            "brivok_check_pid_alive", "brivok_service_log"}) {
      json args = {{"venvDir", venv()}, {"workspaceId", bad}};
      EXPECT_TRUE(invoke(cmd, args).contains("err")) << cmd << " " << bad;
    }
  }
  // If "../x" were joined under a folder of the root, it would name this folder, so the check
  // shows no path was built from that id.
  EXPECT_FALSE(fs::exists(resolve_root_dir() / "x"));
}

// A link at the service log's name is never followed: the start is refused
// before anything runs, and the file the link leads to stays as it was.
TEST_F(BackendService, LinkAtTheServiceLogIsRefused) {
  fs::path ws = make_workspace("w1", test::free_port());
  fs::create_directories(ws / "logs");
  // The target lies outside the root, standing for a file the service must never write to.
  const fs::path outside = resolve_root_dir().parent_path() / "outside.txt";
  write_text(outside, "the user's own file\n");
  fs::create_symlink(outside, ws / "logs" / "brivok-serve.log");
  auto r = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
  // The whole answer is compared, so the refusal must be an err and nothing else.
  EXPECT_EQ(r, json({{"err", "open log failed: not a regular file"}}));
  EXPECT_EQ(read_text(outside), "the user's own file\n");
  // symlink_status looks at the link itself instead of following it, so this shows the link was
  // neither replaced nor removed.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(ws / "logs" / "brivok-serve.log")));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
  // No process was started under the root.
  EXPECT_TRUE(test::processes_under(resolve_root_dir()).empty());
}

// The sockaddr is zeroed, so the socket binds port 0 on loopback and the kernel picks a free port.
// getsockname then reads that port back. The listening socket keeps the port busy until it is
// closed after the start returns.
TEST_F(BackendService, BusyPortFailsAfterTenSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  make_workspace("w1", port);
  auto t0 = std::chrono::steady_clock::now();
  auto r = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  std::string p = std::to_string(port);
  // The message names the busy port twice.
  EXPECT_EQ(r["err"], "端口 " + p + " 已被占用，无法启动后端服务。\n可能原因：上次关闭后端口尚未释放、或有其他程序占用该端口。\n请稍后重试，或检查是否有其他程序占用端口 " + p + "。");
  // The start keeps waiting for the port for about ten seconds before it gives up; 9.5 leaves room
  // for timer slack.
  EXPECT_GE(secs, 9.5);
  EXPECT_FALSE(fs::exists(resolve_lock_file_path("w1")));
  EXPECT_TRUE(test::processes_under(resolve_root_dir()).empty());
}

TEST_F(BackendService, FailedPidFileWriteStopsTheChild) {
  const auto port = test::free_port();
  fs::path ws = make_workspace("w1", port);
  // A non-empty folder where the pid file goes: the atomic replace fails.
  fs::create_directories(resolve_pid_file_path("w1") / "blocker");
  auto r = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_EQ(r["err"].get<std::string>().rfind("write pid file: ", 0), 0u);
  // No untracked backend is left running.
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::processes_under(ws).empty(); }));
  EXPECT_TRUE(is_port_free(port));
  EXPECT_FALSE(fs::exists(resolve_lock_file_path("w1")));
}

TEST_F(BackendService, StopEscalatesWhenShutdownIsRefusedOrHangs) {
  // Each mode is combined with a shutdown_delay of 1 in the workspace, so the fake backend
  // refuses, hangs on, or delays its shutdown.
  for (const char* mode : {"refuse", "hang", "slow"}) {
    SCOPED_TRACE(mode);
    const auto port = test::free_port();
    make_workspace("w1", port, {{"shutdown", mode}, {"shutdown_delay", 1}});
    auto r = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "w1"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const auto pid = r["ok"]["pid"].get<std::uint32_t>();
    // Waits until the backend holds the port, so the shutdown request reaches a listening server.
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return !is_port_free(port); }));
    auto t0 = std::chrono::steady_clock::now();
    // Through the stop routine alone: the pid is not our slot's business here.
    ASSERT_TRUE(stop_backend_process(pid, port).ok());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(is_pid_alive(pid));
    // No graceful polling after a 500: that alone would take 5 s, as the
    // refusing backend never ends by itself.
    if (std::string(mode) == "refuse") { EXPECT_LT(secs, 5.0); }
    if (std::string(mode) == "hang") { EXPECT_GE(secs, 2.9); }  // the 3 s request time-out
    if (std::string(mode) == "slow") { EXPECT_GE(secs, 0.9); }  // exits on its own after 1 s
    // Clears this round's backend and files before the next mode reuses workspace w1.
    invoke("brivok_service_stop", {{"workspaceId", "w1"}});
  }
  // With pid 0 and no port there is nothing to stop, and the call still succeeds.
  EXPECT_TRUE(stop_backend_process(0, std::nullopt).ok());
}

TEST_F(BackendService, PidFileBackendStatusAndStaleHeartbeat) {
  test::TempDir app;
  test::ShippedDriver driver(app.path() / "bin");
  // age is how old the fake backend makes its heartbeat. The cases show a 30 s staleness mark in
  // the status and a 60 s mark at which the pid-alive check stops the backend: 45 s is stale but
  // alive, and 75 s is stopped.
  struct Case {
    double age;
    bool alive;
    bool stale30;
  };
  for (Case c : {Case{0, true, false}, Case{45, true, true}, Case{75, false, true}}) {
    SCOPED_TRACE(c.age);
    const auto port = test::free_port();
    // A short heartbeat_interval makes the first heartbeat appear quickly.
    make_workspace("w1", port, {{"heartbeat_age", c.age}, {"heartbeat_interval", 0.2}});
    auto r = driver.run("brivok_service_start", {{"venvDir", "/no/venv"}, {"workspaceId", "w1"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const auto pid = r["ok"]["pid"].get<std::uint32_t>();
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return read_heartbeat("w1").has_value(); }));
    // The status answers running for a verified pid file, whatever the age.
    auto s = invoke("brivok_service_status", {{"workspaceId", "w1"}})["ok"];
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["heartbeatStale"], c.stale30);
    // The pid-alive check stops a backend whose heartbeat is over 60 s old.
    EXPECT_EQ(invoke("brivok_check_pid_alive", {{"workspaceId", "w1"}})["ok"], c.alive);
    EXPECT_EQ(is_pid_alive(pid), c.alive);
    // When the pid-alive check stops the backend, it also removes its pid file.
    EXPECT_EQ(fs::exists(resolve_pid_file_path("w1")), c.alive);
    // In the 75 s case this stop finds nothing left to stop.
    driver.run("brivok_service_stop", {{"workspaceId", "w1"}});
    EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(pid); }));
  }
}

// The wall clock was stepped after the start (time sync, resume): the pid
// file's start time is 30 s off the process's, and the live backend is still
// reported running, keeps its files and is stopped by the stop command.
TEST_F(BackendService, LiveBackendWithClockOffsetStaysOwned) {
  // Builds a fake virtual environment with pyvenv.cfg and a console script whose shebang runs the
  // fake venv's python, so it can be launched directly.
  const std::string py = (test::fake_venv() / "bin" / "python").string();
  test::TempDir env;
  write_text(env.path() / "pyvenv.cfg", "home = /usr/bin\n");
  const fs::path script = env.path() / "bin" / "brivok";
  write_text(script, "#!" + py + "\nimport sys\nfrom brivok.main import main\nsys.exit(main())\n");
  // Adds owner execute permission so the script can be run through its shebang.
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  // The console script of a user install (~/.local/bin), run by the system's
  // python3 outside any virtual environment.
  const fs::path user_script = env.path() / "home" / "u" / ".local" / "bin" / "brivok";
  // json(...).dump() quotes and escapes the path so it reads as a string literal in the Python
  // script. This script has no shebang and is run by /usr/bin/python3.
  write_text(user_script, "import sys\nsys.path.insert(0, " + json((test::fixtures_dir() / "fake_brivok").string()).dump() +
                              ")\nfrom brivok.main import main\nsys.exit(main())\n");
  struct Case {
    std::vector<std::string> argv;
    std::int64_t offset;
  };
  // Five ways a backend can be launched, with the recorded start time set 30 s after or before the
  // real one.
  const Case cases[] = {
      {{py, "-m", "brivok.main", "serve"}, 30},
      {{py, "-m", "brivok.main", "serve"}, -30},
      {{script.string(), "serve"}, 30},
      {{script.string(), "serve"}, -30},
      {{"/usr/bin/python3", user_script.string(), "serve"}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front() + " " + std::to_string(c.offset));
    const auto port = test::free_port();
    const fs::path ws = make_workspace("w1", port);
    platform::SpawnOptions o;
    o.argv = c.argv;
    o.cwd = ws;
    // The test spawns the backend itself, outside the service, so only the pid file written below
    // ties it to the workspace.
    auto child = platform::spawn(o);
    ASSERT_TRUE(child.ok());
    const auto pid = static_cast<std::uint32_t>(*child);
    // Waits until the backend has both written a heartbeat and opened its port, so it is fully up
    // before the pid file names it.
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return read_heartbeat("w1").has_value() && test::port_open(port); }));
    auto start = platform::process_start_time(pid);
    ASSERT_TRUE(start);
    // The recorded start time is the process's real start time shifted by the case's offset, for
    // example start + 30.
    const std::string record = "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"started_by\": \"desktop\",\n  \"started_at\": " +
                               std::to_string(static_cast<std::int64_t>(*start) + c.offset) + "\n}";
    fs::create_directories(resolve_run_dir());
    write_text(resolve_pid_file_path("w1"), record);

    auto s = invoke("brivok_service_status", {{"workspaceId", "w1"}});
    ASSERT_TRUE(s.contains("ok")) << s.dump();
    EXPECT_EQ(s["ok"]["running"], true);
    EXPECT_EQ(s["ok"]["pid"], pid);
    // The status left the pid file unchanged, byte for byte.
    EXPECT_EQ(read_text(resolve_pid_file_path("w1")), record);
    EXPECT_TRUE(fs::exists(resolve_heartbeat_path("w1")));
    EXPECT_EQ(invoke("brivok_check_pid_alive", {{"workspaceId", "w1"}})["ok"], true);
    EXPECT_TRUE(fs::exists(resolve_pid_file_path("w1")));

    auto stop = invoke("brivok_service_stop", {{"workspaceId", "w1"}});
    ASSERT_TRUE(stop.contains("ok")) << stop.dump();
    EXPECT_EQ(stop["ok"]["running"], false);
    EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(pid); }));
    EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
    EXPECT_FALSE(fs::exists(resolve_heartbeat_path("w1")));
    ::kill(*child, SIGKILL);
    int st;
    ::waitpid(*child, &st, 0);
  }
}

TEST_F(BackendService, PidOfUnrelatedProcessIsNeverStopped) {
  make_workspace("w1", test::free_port());
  // A live process that the service never started.
  test::UnrelatedProcess other;
  struct Case {
    const char* cmd;
    std::string pid_bytes;
  };
  // The pid file cases use three forms: a wrong start time of 1000, a bare pid with no start time,
  // and the process's own real start time.
  const std::string pid = std::to_string(other.pid());
  // Its own start time proves nothing either.
  const std::string started_then = "{\"pid\": " + pid + ", \"started_by\": \"desktop\", \"started_at\": " +
                                   std::to_string(platform::process_start_time(other.pid()).value_or(0)) + "}";
  const Case cases[] = {
      {"brivok_service_stop", "{\"pid\": " + pid + ", \"started_by\": \"desktop\", \"started_at\": 1000}"},
      {"brivok_service_stop", pid},  // legacy form: start time unknown
      {"brivok_service_stop", started_then},
      {"brivok_service_status", "{\"pid\": " + pid + ", \"started_at\": 1000}"},
      {"brivok_service_status", started_then},
      {"brivok_check_pid_alive", pid},
      {"brivok_check_pid_alive", started_then},
      {"brivok_service_start", "{\"pid\": " + pid + ", \"started_at\": 1000}"},
      {"brivok_service_start", started_then},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.pid_bytes);
    fs::create_directories(resolve_run_dir());
    write_text(resolve_pid_file_path("w1"), c.pid_bytes);
    // A heartbeat naming pid 1 with timestamp 1, so the test can check the commands remove it.
    write_text(resolve_heartbeat_path("w1"), "{\"pid\": 1, \"timestamp\": 1}");
    auto r = invoke(c.cmd, {{"venvDir", venv()}, {"workspaceId", "w1"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_TRUE(other.alive());
    if (std::string(c.cmd) == "brivok_service_start") {
      // The record of the unrelated process was not taken as a running backend, so the start
      // launched its own backend, which the test then stops.
      EXPECT_NE(r["ok"]["pid"], other.pid());  // a new backend replaced the record
      invoke("brivok_service_stop", {{"workspaceId", "w1"}});
    } else {
      EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
      EXPECT_FALSE(fs::exists(resolve_heartbeat_path("w1")));
      // Stop and status answer with an object, while the pid-alive check answers with a bare bool.
      if (r["ok"].is_object()) EXPECT_EQ(r["ok"]["running"], false);
      else EXPECT_EQ(r["ok"], false);
    }
  }
}

// This root is a copy of another with its run folder: the pid file names
// the other root's backend, with its start time. No command of this root
// stops it or takes it for this root's backend; the record is dropped.
TEST_F(BackendService, AnotherRootsBackendIsNotThisRootsToStop) {
  test::TempDir other_root;
  const auto other_port = test::free_port();
  // A backend that really runs under another root on its own port. Its pid file is copied into
  // this root before each command.
  test::OtherRootBackend other(other_root.path(), "w1", other_port);
  make_workspace("w1", test::free_port());
  for (const char* cmd : {"brivok_service_stop", "brivok_service_status", "brivok_check_pid_alive", "brivok_service_start"}) {
    SCOPED_TRACE(cmd);
    fs::create_directories(resolve_run_dir());
    // overwrite_existing lets each command start from the copied record, even after an earlier
    // command replaced it.
    fs::copy_file(other_root.path() / "run" / "brivok-w1.pid", resolve_pid_file_path("w1"),
                  fs::copy_options::overwrite_existing);
    write_text(resolve_heartbeat_path("w1"), "{\"pid\": 1, \"timestamp\": 1}");
    auto r = invoke(cmd, {{"venvDir", venv()}, {"workspaceId", "w1"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_TRUE(other.alive());
    // The other root's backend still holds its port, so no shutdown request reached it.
    EXPECT_TRUE(test::port_open(other_port));
    if (std::string(cmd) == "brivok_service_start") {
      EXPECT_NE(r["ok"]["pid"], other.pid());  // this root's own backend replaced the record
      invoke("brivok_service_stop", {{"workspaceId", "w1"}});
    } else {
      EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
      if (r["ok"].is_object()) EXPECT_EQ(r["ok"]["running"], false);
      else EXPECT_EQ(r["ok"], false);
    }
  }
  EXPECT_TRUE(other.alive());
}

// After b is started, the status of a comes from a's pid file. Stopping b must not touch a, and
// stopping a still ends it.
TEST_F(BackendService, StartOfAnotherWorkspaceLeavesTheFirstRunning) {
  make_workspace("a", test::free_port());
  make_workspace("b", test::free_port());
  auto ra = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "a"}});
  auto rb = invoke("brivok_service_start", {{"venvDir", venv()}, {"workspaceId", "b"}});
  ASSERT_TRUE(ra.contains("ok") && rb.contains("ok")) << ra.dump() << rb.dump();
  const auto pa = ra["ok"]["pid"].get<std::uint32_t>();
  EXPECT_TRUE(is_pid_alive(pa));
  EXPECT_TRUE(fs::exists(resolve_pid_file_path("a")));
  // a is known through its pid file now; b's stop leaves a alone.
  EXPECT_EQ(invoke("brivok_service_status", {{"workspaceId", "a"}})["ok"]["running"], true);
  invoke("brivok_service_stop", {{"workspaceId", "b"}});
  EXPECT_TRUE(is_pid_alive(pa));
  auto sa = invoke("brivok_service_stop", {{"workspaceId", "a"}});
  EXPECT_EQ(sa["ok"]["running"], false);
  // Not our child any more: reaped in the background, gone all the same.
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(pa); }));
}

TEST_F(BackendService, LogTailLimits) {
  make_workspace("w1", test::free_port());
  // Leaves tailBytes out when no value is given, so the default applies.
  auto log = [&](std::optional<std::uint64_t> tail) {
    json args = {{"workspaceId", "w1"}};
    if (tail) args["tailBytes"] = *tail;
    return invoke("brivok_service_log", args);
  };
  auto r = log(std::nullopt);
  json expect_empty = json::object();
  expect_empty["path"] = platform::path_text(resolve_service_log_path("w1"));
  expect_empty["content"] = "";
  expect_empty["truncated"] = false;
  // With no log file, the answer is the path with empty content and truncated false, not an error.
  EXPECT_EQ(r["ok"], expect_empty);
  fs::create_directories(resolve_service_log_path("w1").parent_path());
  std::string big;
  // 50000 bytes of cycling letters followed by 450000 'z' bytes, 500000 in all, so each tail can
  // be compared by position.
  for (int i = 0; i < 50000; ++i) big += static_cast<char>('a' + i % 26);
  big += std::string(450000, 'z');
  write_text(resolve_service_log_path("w1"), big);
  struct Case {
    std::optional<std::uint64_t> tail;
    size_t expect;
  };
  // The default tail is 40000 bytes, taken from offset 460000. A request for 1000000 is capped at
  // 400000. Zero gives empty content. Every case cuts the file, so truncated is true each time.
  for (Case c : {Case{std::nullopt, 40000}, Case{1000000, 400000}, Case{0, 0}, Case{5, 5}}) {
    auto v = log(c.tail)["ok"];
    EXPECT_EQ(v["content"].get<std::string>(), big.substr(big.size() - c.expect));
    EXPECT_EQ(v["truncated"], true);
  }
  // Five bytes: "ab" followed by the three bytes of one character. A two-byte tail cuts that
  // character in half.
  write_text(resolve_service_log_path("w1"), "ab\xe4\xb8\xad");  // ab中
  auto v = log(2)["ok"];
  EXPECT_EQ(v["content"], "\xef\xbf\xbd\xef\xbf\xbd");  // each stray byte of a cut character: U+FFFD
  // 100 bytes covers the whole five-byte file, so the content comes back intact and truncated is
  // false.
  v = log(100)["ok"];
  EXPECT_EQ(v["content"], "ab\xe4\xb8\xad");
  EXPECT_EQ(v["truncated"], false);
}

}  // namespace
}  // namespace brivok

namespace brivok {
namespace {

TEST_F(BackendService, ServerInheritsOnlyItsStandardStreams) {
  int leak[2];
  // Opened without close-on-exec, so the child would inherit both ends of the pipe unless the
  // spawn closes them.
  ASSERT_EQ(::pipe(leak), 0);  // no close-on-exec
  make_workspace("w1", test::free_port());
  auto r = test::invoke("brivok_service_start", {{"venvDir", test::fake_venv().string()}, {"workspaceId", "w1"}});
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto pid = r.value["pid"].get<std::uint32_t>();
  // Every open descriptor of the server, the standard ones included, must lead somewhere other
  // than a pipe.
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto& e : fs::directory_iterator(fd_dir)) {
    std::error_code ec;
    // Reading with an error_code means an entry that can't be read yields an empty target instead
    // of throwing.
    auto target = fs::read_symlink(e.path(), ec).string();
    EXPECT_EQ(target.find("pipe:"), std::string::npos) << e.path() << " -> " << target;
  }
  (void)brivok_service_stop("w1");
}

}  // namespace
}  // namespace brivok

namespace brivok {
namespace {

TEST_F(BackendService, PassesOptionalModuleFolders) {
  // No modules folder exists yet, so no value comes back.
  EXPECT_FALSE(collect_module_paths());  // no modules folder
  fs::path modules = resolve_modules_dir();
  fs::create_directories(modules / "whisper" / "site-packages");
  EXPECT_EQ(collect_module_paths(), (modules / "whisper" / "site-packages").string());
  fs::create_directories(modules / "vector-memory" / "site-packages");
  // The "other" folder also has site-packages, but the expected value leaves it out, and browser
  // holds browsers instead of site-packages.
  fs::create_directories(modules / "other" / "site-packages");
  fs::create_directories(modules / "browser" / "browsers");
  // Only vector-memory and whisper are included, joined by ':' with vector-memory first.
  const std::string expect =
      (modules / "vector-memory" / "site-packages").string() + ":" + (modules / "whisper" / "site-packages").string();
  EXPECT_EQ(collect_module_paths(), expect);

  fs::path ws = make_workspace("w1", test::free_port());
  auto r = test::invoke("brivok_service_start", {{"venvDir", test::fake_venv().string()}, {"workspaceId", "w1"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return fs::exists(ws / "data" / "fake_backend_start.json"); }));
  json env = json::parse(read_text(ws / "data" / "fake_backend_start.json"))["env"];
  EXPECT_EQ(env["BRIVOK_MODULE_PATHS"], expect);
  // The browser module's browsers folder is passed on as PLAYWRIGHT_BROWSERS_PATH.
  EXPECT_EQ(env["PLAYWRIGHT_BROWSERS_PATH"], (modules / "browser" / "browsers").string());
  (void)brivok_service_stop("w1");
}

}  // namespace
}  // namespace brivok

namespace brivok {
namespace {

// The fake package installed with pip (offline) into a venv of its own: the
// server runs from site-packages.
TEST_F(BackendService, StartsFromPipInstalledPackage) {
  test::TempDir dir;
  fs::path venv = dir.path() / "venv";
  // Runs a command and returns an empty string on success, or its output or error text otherwise,
  // so the equality assertions below print the reason when they fail.
  auto run = [](std::vector<std::string> argv) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    auto r = platform::run_capture(o, true);
    return r.ok() && r->exit_code == 0 ? std::string() : (r.ok() ? r->out : r.error());
  };
  ASSERT_EQ(run({"python3", "-m", "venv", venv.string()}), "");
  // --no-index installs the fixture package from its source folder without any package index.
  ASSERT_EQ(run({(venv / "bin" / "python").string(), "-m", "pip", "install", "-q", "--no-index",
                 (fs::path(BRIVOK_SOURCE_DIR) / "tests" / "fixtures" / "fake_brivok").string()}),
            "");
  fs::path ws = make_workspace("w1", test::free_port());
  auto r = test::invoke("brivok_service_start", {{"venvDir", venv.string()}, {"workspaceId", "w1"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto pid = r.value["pid"].get<std::uint32_t>();
  // The server starts as the venv's python running the brivok.main module with serve.
  EXPECT_EQ(platform::process_cmdline(pid), (venv / "bin" / "python").string() + " -m brivok.main serve");
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return read_heartbeat("w1").has_value(); }));
  // Called directly, this returns a status with a running field instead of json.
  auto s = brivok_service_stop("w1");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->running);
  EXPECT_TRUE(test::process_gone(pid));
}

}  // namespace
}  // namespace brivok
