// The launch sequence: its order, the --clean-env switch, the tray failure
// and the auto-start of the current workspace's backend.
#include <gtest/gtest.h>

#include "backend/launch.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "backend_test_util.hpp"
#include "backend/launch.hpp"
#include "data/move_record.hpp"
#include "data/paths.hpp"

namespace brivok {
namespace {

using test::make_workspace;
using test::write_text;

// Stands in for LaunchHost and records each call as a string in steps, so a test can compare the
// whole sequence with one vector. The optional fields pick the answers: while clean_answer is
// empty, the base class's real cleanup runs.
struct RecordingHost : LaunchHost {
  std::vector<std::string> steps;
  std::optional<Result<std::string>> clean_answer;  // none: the real cleanup
  std::optional<std::string> tray_error;
  bool autostart_enabled = false;
  // Runs inside create_tray before it answers, so a test can see what the earlier launch steps
  // have already done to the files at the moment the tray is made.
  std::function<void()> on_tray;

  Result<std::string> clean_environment(bool venv, bool runtime) override {
    // The flags always come out in the order venv then runtime, whatever order the command line
    // used. For example, "--clean-env runtime venv" records "clean venv runtime".
    steps.push_back(std::string("clean") + (venv ? " venv" : "") + (runtime ? " runtime" : ""));
    if (clean_answer) return *clean_answer;
    return LaunchHost::clean_environment(venv, runtime);
  }
  Status create_tray() override {
    steps.push_back("tray");
    if (on_tray) on_tray();
    // The "tray" step is recorded before the failure, so a failing tray still shows up in steps.
    if (tray_error) return err(*tray_error);
    return ok_status();
  }
  Result<bool> autostart_is_enabled() override {
    steps.push_back("autostart?");
    return autostart_enabled;
  }
  Status autostart_enable() override {
    steps.push_back("autostart!");
    // Sets the flag, so a later autostart_is_enabled call answers true.
    autostart_enabled = true;
    return ok_status();
  }
  void emit(const std::string& event, const std::string& payload) override {
    steps.push_back("emit " + event + " " + payload);
  }
  void hide_main() override { steps.push_back("hide"); }
  void write_crash_log(const std::string& message) override { steps.push_back("crash " + message); }
};

// Only the words right after the first --clean-env count. Unknown or upper-case words are skipped,
// and the next option ends the scan. In the last case the leading "venv" and the second
// --clean-env are ignored, which leaves only runtime.
TEST(BackendLaunch, ParsesCleanEnvSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool venv, runtime;
  };
  const Case cases[] = {
      {{"--clean-env"}, false, false},
      {{"--clean-env", "other"}, false, false},
      {{"--clean-env", "runtime", "venv"}, true, true},
      {{"--clean-env", "other", "venv"}, true, false},
      {{"--clean-env", "--first-run", "venv"}, false, false},
      {{"--clean-env", "VENV"}, false, false},
      {{"venv", "--clean-env", "runtime", "--clean-env", "venv"}, false, true},
      {{"runtime"}, false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_clean_env(c.args);
    EXPECT_EQ(r.venv, c.venv);
    EXPECT_EQ(r.runtime, c.runtime);
  }
}

// A nullopt means the command line is accepted; otherwise the message is compared exactly. Options
// take no "=value", a bare "--" is rejected, and any word after another option is stray. That is
// why "runtime" after --background fails.
TEST(BackendLaunch, JudgesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--first-run", "--background", "--automation"}, std::nullopt},
      {{"--clean-env", "runtime", "venv"}, std::nullopt},
      {{"--clean-env", "venv", "--first-run"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--background", "-x"}, "unknown option '-x'"},
      {{"--first-run=yes"}, "unknown option '--first-run=yes'"},
      {{"--"}, "unknown option '--'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--clean-env"}, "--clean-env needs a value: venv and/or runtime"},
      {{"--clean-env", "--first-run", "venv"}, "--clean-env needs a value: venv and/or runtime"},
      {{"--clean-env", "other"}, "--clean-env: unknown value 'other' (venv or runtime)"},
      {{"--clean-env", "venv", "VENV"}, "--clean-env: unknown value 'VENV' (venv or runtime)"},
      {{"--clean-env", "venv", "--background", "runtime"}, "unexpected argument 'runtime'"},
      // What the error names is shown escaped: no control character reaches the terminal.
      {{"\x1b[2J\x1b[H"}, "unexpected argument '\\x1b[2J\\x1b[H'"},
      {{"--x\x07\ty\n"}, "unknown option '--x\\x07\\x09y\\x0a'"},
      {{"--clean-env", "venv\x7f"}, "--clean-env: unknown value 'venv\\x7f' (venv or runtime)"},
      {{"a\xc2\x9b" "2J"}, "unexpected argument 'a\\u009b2J'"},
      {{"a\x9b" "2J\xff\xe5\xb7"}, "unexpected argument 'a\\x9b2J\\xff\\xe5\\xb7'"},
      {{"C:\\x1b"}, "unexpected argument 'C:\\\\x1b'"},
      {{"工作区\xc2\xa0é"}, "unexpected argument '工作区\xc2\xa0é'"},
  };
  for (const auto& c : cases) {
    // Prints the arguments of the case that fails, since the cases share one loop.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(command_line_error(c.args), c.error);
  }
}

TEST(BackendLaunch, CommandLineErrorsShowDirectionControlsEscaped) {
  // Shown raw, a mark, override or isolate makes the error read as another
  // text; another format character hides in it (a zero-width space, a
  // joiner, a byte order mark, a tag).
  struct Control {
    const char* utf8;
    const char* escaped;
  };
  const Control controls[] = {
      {"\u061c", "\\u061c"}, {"\u200e", "\\u200e"}, {"\u200f", "\\u200f"},
      {"\u202a", "\\u202a"}, {"\u202b", "\\u202b"}, {"\u202c", "\\u202c"},
      {"\u202d", "\\u202d"}, {"\u202e", "\\u202e"}, {"\u2066", "\\u2066"},
      {"\u2067", "\\u2067"}, {"\u2068", "\\u2068"}, {"\u2069", "\\u2069"},
      {"\u200b", "\\u200b"}, {"\u200d", "\\u200d"}, {"\ufeff", "\\ufeff"},
      {"\U000e0001", "\\udb40\\udc01"},
  };
  // "@" stands for the control.
  struct Form {
    std::vector<std::string> args;
    std::string error;
  };
  const Form forms[] = {
      {{"a@b"}, "unexpected argument 'a@b'"},
      {{"--x@"}, "unknown option '--x@'"},
      {{"--clean-env", "venv@gpj.exe"}, "--clean-env: unknown value 'venv@gpj.exe' (venv or runtime)"},
  };
  auto put = [](std::string s, const char* what) {
    // Rescans from the start after each replacement. That ends because no control or escape text
    // contains '@'.
    for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, what);
    return s;
  };
  for (const auto& c : controls) {
    for (const auto& f : forms) {
      std::vector<std::string> args;
      for (const auto& a : f.args) args.push_back(put(a, c.utf8));
      // Names the escaped control and the expected message, so a failure shows which pair broke.
      SCOPED_TRACE(c.escaped + (" " + f.error));
      EXPECT_EQ(command_line_error(args), put(f.error, c.escaped));
    }
  }
  // Characters next to them stay as they are: U+202F is a space, U+2065
  // unassigned, U+061B a punctuation mark; U+200D, a joiner, is escaped.
  EXPECT_EQ(command_line_error({"a\u202f\u2065\u200d\u061bb"}), "unexpected argument 'a\u202f\u2065\\u200d\u061bb'");
}

class BackendLaunchTest : public test::BackendTest {};

// --clean-env ends the launch after cleaning, and the exit code is 0 whether the cleanup succeeds
// or fails. Only the stderr line differs.
TEST_F(BackendLaunchTest, CleanEnvExitsWithZeroInBothCases) {
  write_text(root_.root() / "venv" / "f", "x");
  RecordingHost host;
  testing::internal::CaptureStderr();
  auto out = run_launch_sequence(host, {"--clean-env", "venv"}, "1.26.8");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(fs::exists(root_.root() / "venv"));
  // rfind with position 0 tests only for the prefix, so it acts as a starts-with check.
  EXPECT_EQ(err.rfind("Clean env: ", 0), 0u) << err;
  EXPECT_EQ(host.steps, std::vector<std::string>{"clean venv"});  // nothing else runs

  RecordingHost failing;
  // With an answer set, the real cleanup never runs. The failure text is passed through to stderr
  // unchanged.
  failing.clean_answer = Result<std::string>(brivok::err("清理 venv 失败: x"));
  testing::internal::CaptureStderr();
  out = run_launch_sequence(failing, {"--clean-env", "runtime", "venv"}, "1.26.8");
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.exit_code, 0);  // the printed line tells the outcome; the exit code is 0 in both cases
  EXPECT_EQ(err, "Clean env failed: 清理 venv 失败: x\n");
  EXPECT_EQ(failing.steps, std::vector<std::string>{"clean venv runtime"});
}

// Sets up a config at version 0 with autoStartBackend true and a leftover start lock for w1. The
// on_tray hook checks that the lock is removed and the config migrated, leaving
// state.json.backup-v0, before the tray is created.
TEST_F(BackendLaunchTest, RunsTheStepsInOrderAndAutoStarts) {
  const auto port = test::free_port();
  make_workspace("w1", port);
  fs::create_directory_symlink(test::fake_venv(), root_.root() / "venv");
  write_text(root_.root() / "state.json",
             "{\"configVersion\": 0, \"currentWorkspaceId\": \"w1\", \"workspaces\": [{\"id\": \"w1\", \"name\": "
             "\"W\"}], \"autoStartBackend\": true}");
  fs::create_directories(resolve_run_dir());
  write_text(resolve_lock_file_path("w1"), "");
  RecordingHost host;
  bool lock_gone_before_tray = false, migrated_before_tray = false;
  host.on_tray = [&] {
    lock_gone_before_tray = !fs::exists(resolve_lock_file_path("w1"));
    migrated_before_tray = fs::exists(root_.root() / "state.json.backup-v0");
  };
  // Cleared first, so a true value afterwards can only come from this launch.
  BACKEND_AUTO_STARTING = false;
  auto out = run_launch_sequence(host, {"--first-run", "--background"}, "1.26.8");
  EXPECT_TRUE(BACKEND_AUTO_STARTING.load());
  EXPECT_FALSE(out.exit_code);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(lock_gone_before_tray);
  EXPECT_TRUE(migrated_before_tray);
  // Auto-start is found off and then enabled. The mode is "first-run", and "hide" follows. The
  // other test, with no arguments, shows mode "normal" and no hide.
  EXPECT_EQ(host.steps, (std::vector<std::string>{"tray", "autostart?", "autostart!",
                                                  "emit app-launch-mode \"first-run\"", "hide"}));
  // The auto-start thread starts the backend of the current workspace.
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [] { return !BACKEND_AUTO_STARTING.load(); }));
  auto st = brivok_service_status("w1");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->running);
  // A start returns once the process has outlived its early-exit check, not once it listens.
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return !is_port_free(port); }));
  (void)brivok_service_stop("w1");
}

// Without a state.json, the launch only makes the tray and announces the "normal" mode. No
// auto-start steps run and the flag stays false.
TEST_F(BackendLaunchTest, KeptBackendOrNoWorkspaceMeansNoAutoStart) {
  RecordingHost host;
  BACKEND_AUTO_STARTING = false;
  auto out = run_launch_sequence(host, {}, "1.26.8");  // no state.json at all
  EXPECT_FALSE(BACKEND_AUTO_STARTING.load());
  EXPECT_EQ(host.steps, (std::vector<std::string>{"tray", "emit app-launch-mode \"normal\""}));

  // A backend of this version already answers: it stays, no thread.
  test::TempDir app;
  test::ShippedDriver driver(app.path() / "bin");
  // The workspace's version "v1.26.8" matches the launch version "1.26.8". That match makes the
  // already running backend one to keep.
  make_workspace("w1", test::free_port(), {{"version", "v1.26.8"}});
  auto r = driver.run("brivok_service_start", {{"venvDir", "/no/venv"}, {"workspaceId", "w1"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  write_text(root_.root() / "state.json", "{\"configVersion\": 1, \"currentWorkspaceId\": \"w1\"}");
  RecordingHost again;
  out = run_launch_sequence(again, {}, "1.26.8");
  EXPECT_FALSE(BACKEND_AUTO_STARTING.load());
  // The pid comes from the driver's JSON reply. The backend outliving the second launch shows that
  // the launch neither restarted nor stopped it.
  EXPECT_TRUE(is_pid_alive(r["ok"]["pid"].get<std::uint32_t>()));
  driver.run("brivok_service_stop", {{"workspaceId", "w1"}});
}

// A data-root move killed before its copies took their names left staging
// copies in its target: the start removes them before anything else.
TEST_F(BackendLaunchTest, SettlesADeadMoveFirst) {
  test::TempDir elsewhere;
  // The staging folder's name carries the same move id, "1-ab", that mark_move_target records in
  // the default root.
  const fs::path target = elsewhere.path() / "t", staging = target / ".brivok-migrating-workspaces-1-ab";
  write_text(staging / "w1" / ".env", "A=1\n");
  fs::create_directories(default_root_dir());
  ASSERT_TRUE(mark_move_target(default_root_dir(), "1-ab", target).ok());
  RecordingHost host;
  bool settled_before_tray = false;
  // Records whether the staging copy is already gone when the tray is created, which proves the
  // settling happens first.
  host.on_tray = [&] { settled_before_tray = !fs::exists(staging); };
  auto out = run_launch_sequence(host, {}, "1.26.8");
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(settled_before_tray);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(fs::is_empty(default_root_dir()));  // the mark too
}

// A tray failure is returned as out.error and written to the crash log with a "Setup failed: "
// prefix. No step after the tray runs, so there is no emit.
TEST_F(BackendLaunchTest, TrayFailureStopsTheStart) {
  RecordingHost host;
  host.tray_error = "no status icon";
  auto out = run_launch_sequence(host, {"--first-run"}, "1.26.8");
  EXPECT_EQ(out.error, "no status icon");
  EXPECT_EQ(host.steps, (std::vector<std::string>{"tray", "crash Setup failed: no status icon"}));
}

}  // namespace
}  // namespace brivok
