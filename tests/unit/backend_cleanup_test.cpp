// Start-up reconcile, the start-up version check, availability, and the
// machine-wide cleanup (exit handler, tray quit, stop-all, sweep, listing)
// on real fake backends. Suites that sweep are "Serial".
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "backend/launch.hpp"
#include "backend/processes.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "backend/startup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/quit.hpp"
#include "backend_test_util.hpp"
#include "data/paths.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace brivok {
namespace {

using test::make_workspace;
using test::read_text;
using test::write_text;

// Starts a fake shipped server for `ws` through the driver; answers its pid.
std::uint32_t start_shipped(const test::ShippedDriver& d, const std::string& ws, const json& knobs = json::object(),
                            std::uint16_t port = 0) {
  make_workspace(ws, port ? port : test::free_port(), knobs);
  auto r = d.run("brivok_service_start", {{"venvDir", "/no/venv"}, {"workspaceId", ws}});
  if (!r.contains("ok")) throw std::runtime_error("start failed: " + r.dump());
  return r["ok"]["pid"].get<std::uint32_t>();
}

void mark_external(const std::string& ws) {
  auto rec = read_pid_file(ws);
  ASSERT_TRUE(rec);
  write_text(resolve_pid_file_path(ws), "{\"pid\": " + std::to_string(rec->pid) +
                                            ", \"started_by\": \"external\", \"started_at\": " +
                                            std::to_string(rec->started_at) + "}");
}

void write_record(const std::string& ws, const std::string& bytes) {
  fs::create_directories(resolve_run_dir());
  fs::create_directories(resolve_heartbeat_path(ws).parent_path());
  write_text(resolve_pid_file_path(ws), bytes);
  write_text(resolve_heartbeat_path(ws), "{\"pid\": 1, \"timestamp\": " + std::to_string(get_unix_time_secs()) + "}");
}

// A record of `pid` with its own start time: no proof that it is a backend.
std::string started_then(std::uint32_t pid) {
  return "{\"pid\": " + std::to_string(pid) + ", \"started_at\": " +
         std::to_string(platform::process_start_time(pid).value_or(0)) + "}";
}

std::uint32_t vanished_pid() {
  platform::SpawnOptions o;
  o.argv = {"true"};
  auto p = platform::spawn(o);
  int st;
  ::waitpid(*p, &st, 0);
  return static_cast<std::uint32_t>(*p);
}

class BackendStartup : public test::BackendTest {
 protected:
  test::TempDir app_;
  test::ShippedDriver driver_{app_.path() / "bin"};
};

TEST_F(BackendStartup, ReconcileClearsLeftovers) {
  fs::create_directories(resolve_run_dir());
  for (const char* f : {"x.lock", "brivok-default.lock", ".lock", "keep.txt"}) write_text(resolve_run_dir() / f, "");
  test::UnrelatedProcess other;
  write_record("gone", std::to_string(vanished_pid()));
  write_record("reused", "{\"pid\": " + std::to_string(other.pid()) + ", \"started_at\": 1000}");
  write_record("reused-then", started_then(other.pid()));
  const auto live = start_shipped(driver_, "live", {{"heartbeat", false}});
  const auto stale = start_shipped(driver_, "stale", {{"heartbeat_age", 90}});
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [] { return read_heartbeat("stale").has_value(); }));
  mark_external("stale");

  reconcile_backend_at_startup();

  EXPECT_FALSE(fs::exists(resolve_run_dir() / "x.lock"));
  EXPECT_FALSE(fs::exists(resolve_run_dir() / "brivok-default.lock"));
  EXPECT_TRUE(fs::exists(resolve_run_dir() / ".lock"));
  EXPECT_TRUE(fs::exists(resolve_run_dir() / "keep.txt"));
  for (const char* ws : {"gone", "reused", "reused-then", "stale"}) {
    SCOPED_TRACE(ws);
    EXPECT_FALSE(fs::exists(resolve_pid_file_path(ws)));
    EXPECT_FALSE(fs::exists(resolve_heartbeat_path(ws)));
  }
  EXPECT_TRUE(other.alive());
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(stale); }));
  EXPECT_TRUE(is_pid_alive(live));
  EXPECT_TRUE(fs::exists(resolve_pid_file_path("live")));

  // Without a run folder nothing happens.
  test::TempRoot empty;
  reconcile_backend_at_startup();
  EXPECT_FALSE(fs::exists(resolve_run_dir()));
}

TEST_F(BackendStartup, VersionCheckKeepsOrStopsTheBackend) {
  test::UnrelatedProcess other;
  struct Case {
    const char* name;
    json knobs;
    int outcome;
    bool stays;
    const char* message;  // a line expected on standard error ("" for none)
  };
  const Case cases[] = {
      {"same version with v", {{"version", "v1.26.8"}}, 1, true, ""},
      {"development backend", {{"version", "0.0.0-dev"}}, 1, true, ""},
      {"no version", {{"version", nullptr}}, 1, true, ""},
      {"body not JSON", {{"health_body", "hello"}}, 1, true, ""},
      {"unhealthy", {{"health_status", 503}}, 0, true, ""},
      {"outdated", {{"version", "1.0.0"}}, 2, false,
       "Version mismatch: running=1.0.0 bundled=? desktop=1.26.8. Stopping old backend for upgrade...\n"},
      {"outdated, pid a string", {{"version", "1.0.0"}, {"health_pid", "abc"}}, 1, true,
       "Cannot determine backend PID from health response; keeping current backend.\n"},
      {"outdated, negative pid", {{"version", "1.0.0"}, {"health_pid", -5}}, 1, true,
       "Cannot determine backend PID from health response; keeping current backend.\n"},
      {"outdated, pid of an unrelated program", {{"version", "1.0.0"}, {"health_pid", other.pid()}}, 1, true,
       "is not a backend process; keeping current backend.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = test::free_port();
    const auto pid = start_shipped(driver_, "w1", c.knobs, port);
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return !is_port_free(port); }));
    testing::internal::CaptureStderr();
    int outcome = check_backend_version_at_startup("1.26.8", port);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (!*c.message) { EXPECT_EQ(err, ""); }
    EXPECT_EQ(is_pid_alive(pid), c.stays);
    EXPECT_EQ(fs::exists(resolve_pid_file_path("w1")), c.stays);
    if (!c.stays) {
      EXPECT_NE(err.find("Old backend (pid=" + std::to_string(pid) + ") stopped."), std::string::npos);
    }
    EXPECT_TRUE(other.alive());
    driver_.run("brivok_service_stop", {{"workspaceId", "w1"}});
  }
  EXPECT_EQ(check_backend_version_at_startup("1.26.8", test::free_port()), 0);  // nobody listens
  EXPECT_EQ(normalize_version("vv1.2.0"), "1.2.0");
  EXPECT_EQ(normalize_version("V1.2.0"), "V1.2.0");
}

TEST_F(BackendStartup, AvailabilityNamesWhatAStartWouldUse) {
  auto venv = test::fake_venv().string();
  testing::internal::CaptureStderr();
  auto a = check_backend_availability(venv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a.bundled);
  EXPECT_TRUE(a.venvReady);
  EXPECT_EQ(a.venvChecked, venv + "/bin/python");
  EXPECT_EQ(a.exePath, a.venvChecked);
  EXPECT_EQ(err, "[backend-check] bundled=false (" + a.bundledChecked + ") venv=true (" + a.venvChecked + ")\n");
  // No interpreter, or an interpreter without the package (a failed first
  // install): not ready, so the wizard installs it.
  for (const std::string& v : {std::string("/no/venv"), test::bare_venv().string()}) {
    SCOPED_TRACE(v);
    testing::internal::CaptureStderr();
    a = check_backend_availability(v);
    err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(a.venvReady);
    EXPECT_EQ(a.venvChecked, v + "/bin/python");
    EXPECT_EQ(a.exePath, "");
    EXPECT_NE(err.find(" venv=false (" + a.venvChecked + ")\n"), std::string::npos) << err;
  }
  // Beside a program with the shipped server.
  auto r = driver_.run("check_backend_availability", {{"venvDir", "/no/venv"}})["ok"];
  EXPECT_EQ(r["bundled"], true);
  EXPECT_EQ(r["exePath"], (app_.path() / "bin" / "resources" / "brivok-server" / "brivok-server").string());
}

// ---- machine-wide sweeps --------------------------------------------------

class BackendCleanupSerial : public BackendStartup {};

TEST_F(BackendCleanupSerial, ExitHandlerLeavesExternalRecordsAndUnrelatedProcesses) {
  test::UnrelatedProcess other;
  const auto owned = start_shipped(driver_, "owned");
  const auto ext = start_shipped(driver_, "ext");
  mark_external("ext");
  write_record("reused", "{\"pid\": " + std::to_string(other.pid()) + ", \"started_at\": 1000}");
  write_record("reused-then", started_then(other.pid()));
  write_record("gone", std::to_string(vanished_pid()));
  fs::create_directories(resolve_heartbeat_path("owned").parent_path());
  write_text(resolve_heartbeat_path("owned"), "{}");

  cleanup_backends_on_exit();

  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(owned); }));
  for (const char* ws : {"owned", "reused", "reused-then", "gone"}) {
    SCOPED_TRACE(ws);
    EXPECT_FALSE(fs::exists(resolve_pid_file_path(ws)));
    EXPECT_FALSE(fs::exists(resolve_heartbeat_path(ws)));
  }
  EXPECT_TRUE(other.alive());
  // The external record keeps its files; the sweep still ends the process.
  EXPECT_TRUE(fs::exists(resolve_pid_file_path("ext")));
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(ext); }));
}

TEST_F(BackendCleanupSerial, QuitStopsSlotChildOwnedAndStrayBackends) {
  const auto venv = test::fake_venv().string();
  make_workspace("slot", test::free_port());
  auto r = test::invoke("brivok_service_start", {{"venvDir", venv}, {"workspaceId", "slot"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto slot_pid = r.value["pid"].get<std::uint32_t>();
  const auto owned = start_shipped(driver_, "owned");
  const auto ext = start_shipped(driver_, "ext");
  mark_external("ext");
  test::UnrelatedProcess other;
  write_record("reused", std::to_string(other.pid()));
  write_record("reused-then", started_then(other.pid()));

  auto check = stop_backends_for_quit();
  EXPECT_TRUE(check.ok()) << check.message();
  for (auto pid : {slot_pid, owned, ext}) EXPECT_TRUE(test::process_gone(pid)) << pid;
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("slot")));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("owned")));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("reused")));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("reused-then")));
  EXPECT_TRUE(fs::exists(resolve_pid_file_path("ext")));
  EXPECT_TRUE(other.alive());
  std::lock_guard lk(backend_child_slot().mu);
  EXPECT_FALSE(backend_child_slot().record);
}

// Another user's backend is not this program's: no listing, sweep, quit,
// stop-all or exit stops it, and it never holds the quit (as an orphan that
// no sweep can end). Only root can start one.
TEST_F(BackendCleanupSerial, AnotherUsersBackendIsLeftAlone) {
  test::OtherUsersBackend other;
  if (!other.started()) GTEST_SKIP() << other.why_not();
  const auto venv = test::fake_venv().string();
  make_workspace("own", test::free_port());
  auto r = test::invoke("brivok_service_start", {{"venvDir", venv}, {"workspaceId", "own"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto own = r.value["pid"].get<std::uint32_t>();
  // A pid file of this data root that names the other user's process (a pid
  // used again), with its start time.
  auto start = platform::process_start_time(other.pid());
  ASSERT_TRUE(start);
  write_record("theirs",
               "{\"pid\": " + std::to_string(other.pid()) + ", \"started_at\": " + std::to_string(*start) + "}");

  auto listed = test::invoke("brivok_list_processes").value;
  bool own_listed = false;
  for (const auto& p : listed) {
    EXPECT_NE(p["pid"], other.pid());
    own_listed = own_listed || p["pid"] == own;
  }
  EXPECT_TRUE(own_listed) << listed.dump();
  EXPECT_TRUE(filter_live_owned_backends(list_tracked_backends()).size() == 1);

  auto check = stop_backends_for_quit();
  EXPECT_TRUE(check.ok()) << check.message();
  EXPECT_TRUE(test::process_gone(own));
  EXPECT_TRUE(other.alive());
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("theirs")));  // a record of no process of this user's
  EXPECT_TRUE(kill_stray_backend_processes().empty());
  EXPECT_EQ(test::invoke("brivok_stop_all_processes").value, json::array());
  cleanup_backends_on_exit();
  EXPECT_TRUE(other.alive());
}

// A responder that keeps its answer and the moment it came.
struct Answer : Responder {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<test::Recorded> got;
  std::chrono::steady_clock::time_point at;
  void resolve(std::string text) override { set({true, json::parse(text)}); }
  void reject(json v) override { set({false, v}); }
  void set(test::Recorded r) {
    std::lock_guard lk(mu);
    got = std::move(r);
    at = std::chrono::steady_clock::now();
    cv.notify_all();
  }
  bool wait(int secs) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(secs), [&] { return got.has_value(); });
  }
};

// Swaps a synchronous adapter for one that takes `delay` before running the
// real one (a long start), and puts the original back.
class SlowAdapter {
 public:
  SlowAdapter(const char* name, std::chrono::milliseconds delay)
      : name_(name), saved_(*find_binding(name)), entered_(std::make_shared<std::atomic<bool>>(false)) {
    SyncAdapter real = saved_.sync;
    bind_sync(name, [real, delay, entered = entered_](const Args& a, const Context& c) {
      entered->store(true);
      std::this_thread::sleep_for(delay);
      return real(a, c);
    });
  }
  ~SlowAdapter() {
    bind_sync(name_, saved_.sync);
    reopen_sync_commands();
  }

  // Whether the slow body has begun (the worker took the call and runs it).
  // The worker's name of the command in progress is no proof: it may still
  // name an earlier call of the same command that has just answered.
  bool wait_entered() const {
    return test::wait_until(test::kStateWaitSecs, [&] { return entered_->load(); });
  }

 private:
  const char* name_;
  Binding saved_;
  std::shared_ptr<std::atomic<bool>> entered_;
};

// What a quit answered through its hooks: the exit (and when) or its failures.
struct QuitOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::vector<std::string> failures;
  std::chrono::steady_clock::time_point exit_at;

  QuitHooks hooks() {
    QuitHooks h;
    h.exit = [this] {
      std::lock_guard lk(mu);
      exited = true;
      exit_at = std::chrono::steady_clock::now();
      cv.notify_all();
    };
    h.failed = [this](const std::string& m) {
      std::lock_guard lk(mu);
      failures.push_back(m);
      cv.notify_all();
    };
    return h;
  }

  bool answered_locked() const { return exited || !failures.empty(); }

  // Whether the quit exited or failed within `secs`.
  bool wait(int secs) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(secs), [&] { return answered_locked(); });
  }
};

// Quit (the tray's, and the exit handler) while a start is in progress: the
// start finishes and answers first, then the sweep stops the backend it
// started; nothing is left running, and later calls are refused.
TEST_F(BackendCleanupSerial, QuitWaitsForTheCommandInProgress) {
  const auto venv = test::fake_venv().string();
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray quit" : "exit handler");
    make_workspace("w1", test::free_port());
    SlowAdapter slow("brivok_service_start", std::chrono::milliseconds(1500));
    auto start = std::make_shared<Answer>();
    ASSERT_TRUE(invoke_handler(Call{"brivok_service_start", {{"venvDir", venv}, {"workspaceId", "w1"}}, start, nullptr}));
    ASSERT_TRUE(slow.wait_entered());

    QuitOutcome quit;
    if (tray) {
      quit_after_current_command(quit.hooks());
      ASSERT_TRUE(quit.wait(60));
      std::lock_guard lk(quit.mu);
      EXPECT_TRUE(quit.exited);
      EXPECT_TRUE(quit.failures.empty()) << quit.failures.front();
    } else {
      exit_after_current_command();
      quit.exit_at = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(start->wait(5));
    ASSERT_TRUE(start->got->ok) << start->got->value.dump();
    EXPECT_LE(start->at, quit.exit_at);
    const auto pid = start->got->value["pid"].get<std::uint32_t>();
    EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(pid); })) << pid;
    EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
    EXPECT_TRUE(test::processes_under(root_.root()).empty());
    // The program is quitting: a later call is answered without running.
    auto later = test::invoke("brivok_service_start", {{"venvDir", venv}, {"workspaceId", "w1"}});
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.value, "程序正在退出，命令 brivok_service_start 未执行");
    EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
  }
}

// A quit that comes while the start's launch steps run (a signal early in the
// start) waits for them and for the auto-start they begin: the backend that
// auto-start starts is stopped by the quit's sweep, not left running once the
// quit is done.
TEST_F(BackendCleanupSerial, QuitDuringTheLaunchStepsWaitsForTheirAutoStart) {
  const auto venv = test::fake_venv().string();
  make_workspace("w1", test::free_port());
  LAUNCH_STEPS_PENDING = true;
  QuitOutcome quit;
  quit_after_current_command(quit.hooks());
  // Once the quit runs (or has ended), the launch steps' last step: the
  // auto-start of the current workspace's backend.
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] {
    std::lock_guard lk(quit.mu);
    return quit.answered_locked() || sync_command_in_progress() == std::optional<std::string>("quit");
  }));
  BACKEND_AUTO_STARTING = true;
  std::thread(auto_start_backend_thread, venv, std::string("w1")).detach();
  LAUNCH_STEPS_PENDING = false;

  ASSERT_TRUE(quit.wait(test::kStateWaitSecs));
  {
    std::lock_guard lk(quit.mu);
    EXPECT_TRUE(quit.failures.empty()) << quit.failures.front();
  }
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [] { return !BACKEND_AUTO_STARTING.load(); }));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("w1")));
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::processes_under(root_.root()).empty(); }))
      << "a backend of the auto-start outlived the quit";
  test::kill_processes_under(root_.root());
  reopen_sync_commands();
}

// A command that outlasts the bound: quit gives up with a message naming it,
// sweeps nothing, and later calls run as before.
TEST(BackendQuit, GivesUpWhenTheCommandOutlastsTheBound) {
  test::TempRoot root;
  SlowAdapter slow("get_cli_status", std::chrono::milliseconds(2000));
  auto first = std::make_shared<Answer>();
  ASSERT_TRUE(invoke_handler(Call{"get_cli_status", json::object(), first, nullptr}));
  ASSERT_TRUE(slow.wait_entered());
  QuitOutcome quit;
  quit_after_current_command(quit.hooks(), std::chrono::milliseconds(300));
  ASSERT_TRUE(quit.wait(10));
  {
    std::lock_guard lk(quit.mu);
    EXPECT_EQ(quit.failures, std::vector<std::string>{quit_wait_message("get_cli_status")});
    EXPECT_EQ(quit.failures.front(), "退出失败：当前操作（get_cli_status）仍在进行中，请等待其完成后再退出。");
  }
  ASSERT_TRUE(first->wait(10));
  EXPECT_TRUE(first->got->ok);
  EXPECT_TRUE(test::invoke("is_first_run").ok);  // not closed
  std::lock_guard lk(quit.mu);
  EXPECT_FALSE(quit.exited);
  EXPECT_EQ(quit.failures.size(), 1u);
}

TEST(BackendQuit, FailureMessageListsWhatRemains) {
  QuitCheck c;
  c.remaining = {"w1 (PID=12)", "orphan PID=34"};
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.message(),
            "退出失败：后台服务仍在运行。\n\n请先在“状态面板”点击“停止服务”，确认状态变为“未运行”后再退出。\n\n"
            "仍在运行的进程：w1 (PID=12); orphan PID=34");
}

TEST_F(BackendCleanupSerial, ListStopAllAndSweep) {
  const auto venv = test::fake_venv().string();
  make_workspace("py", test::free_port());
  auto r = test::invoke("brivok_service_start", {{"venvDir", venv}, {"workspaceId", "py"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto py_pid = r.value["pid"].get<std::uint32_t>();
  const auto ext = start_shipped(driver_, "ext");
  mark_external("ext");
  test::UnrelatedProcess other;
  write_record("reused", "{\"pid\": " + std::to_string(other.pid()) + ", \"started_at\": 1000}");
  write_record("reused-then", started_then(other.pid()));
  // A bridge run is recognised as the platform's but is no server.
  platform::SpawnOptions o;
  o.argv = {venv + "/bin/python", "-c", "import time; time.sleep(30)", "-m", "brivok.setup_center.bridge",
            "list-providers"};
  auto bridge = platform::spawn(o);
  ASSERT_TRUE(bridge.ok());

  auto list = test::invoke("brivok_list_processes").value;
  bool listed = false;
  for (const auto& p : list) {
    EXPECT_NE(p["pid"], ext);  // server executables are not listed
    EXPECT_NE(p["pid"], *bridge);
    if (p["pid"] == py_pid) {
      listed = true;
      EXPECT_EQ(p["cmd"], venv + "/bin/python -m brivok.main serve");
    }
  }
  EXPECT_TRUE(listed) << list.dump();

  auto stopped = test::invoke("brivok_stop_all_processes").value;
  std::vector<std::uint32_t> pids = stopped.get<std::vector<std::uint32_t>>();
  auto count = [&](std::uint32_t p) { return std::count(pids.begin(), pids.end(), p); };
  EXPECT_EQ(count(py_pid), 1);
  EXPECT_EQ(count(ext), 1);
  EXPECT_EQ(count(other.pid()), 0);
  EXPECT_EQ(count(static_cast<std::uint32_t>(*bridge)), 0);
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(py_pid) && test::process_gone(ext); }));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("ext")));  // stop-all also clears external records
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("reused")));
  EXPECT_FALSE(fs::exists(resolve_pid_file_path("reused-then")));
  EXPECT_TRUE(other.alive());
  EXPECT_TRUE(platform::process_exists(static_cast<std::uint32_t>(*bridge)));
  ::kill(*bridge, SIGKILL);
  int st;
  ::waitpid(*bridge, &st, 0);

  EXPECT_TRUE(kill_stray_backend_processes().empty());
  EXPECT_EQ(test::invoke("brivok_list_processes").value, json::array());
}

}  // namespace
}  // namespace brivok
