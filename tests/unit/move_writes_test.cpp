// Writes into the data root while it is being moved: by the user, by another
// process's workspace command and by the root's own running backend. Nothing
// written before the move answers is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "backend/processes.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "backend_test_util.hpp"
#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "move_test_util.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::write_text;

const char* const kState = test::kMoveState;

void populate(const fs::path& root) {
  test::populate_move_root(root, 18950);
  write_text(root / "cli.json", "{}");
}

using test::MoveStepHook;
using test::OtherProcessCall;

// The steps of a whole move, in order.
std::vector<std::string> move_steps() { return test::move_steps(populate); }

// Workspace folders that hold a kept old `workspaces`, as a move's notes name them.
std::vector<fs::path> kept_workspaces(const std::vector<std::string>& kept) {
  std::vector<fs::path> out;
  const std::string moved_to = "已移到 ";
  for (const auto& note : kept)
    if (note.rfind("workspaces: ", 0) == 0 && note.find(moved_to) != std::string::npos)
      out.push_back(note.substr(note.find(moved_to) + moved_to.size()));
  return out;
}

// A file changed in place, a new file and a new workspace folder made by
// the user, and a write through the workspace command by another process,
// all at one step of the move: afterwards each is in the root in use (the
// moved one, or the old one when the move failed). The command waits for
// the move and writes into the root in use at every step; what the user
// writes once the move has taken its last look is kept in the old root,
// named in the answer, never removed.
TEST(MoveWrites, WhatIsWrittenAtAnyStepIsInTheRootInUse) {
  const auto steps = move_steps();
  ASSERT_GE(steps.size(), 10u);
  EXPECT_EQ(steps.front(), "backends stopped");
  ASSERT_EQ(steps.end()[-2], "last look done");
  EXPECT_EQ(steps.back(), "switched");
  struct Written {
    const char* rel;
    const char* content;
    bool by_command;
  } const files[] = {{"w1/data/notes.txt", "xyz", false},
                     {"w1/data/user.txt", "by the user", false},
                     {"w9/data/new.txt", "a new workspace", false},
                     {"w1/data/cmd.txt", "by another process", true}};
  for (const auto& at : steps) {
    SCOPED_TRACE("written at the step: " + at);
    test::TempHome h;
    populate(h.def);
    const fs::path target = h.tmp / "target";
    std::optional<OtherProcessCall> other;
    MoveStepHook hook([&](const std::string& s) {
      if (s != at || other) return;
      // In place: the same file, the same size.
      for (const auto& f : files)
        if (!f.by_command) write_text(h.def / "workspaces" / f.rel, f.content);
      other.emplace("workspace_write_file", json{{"workspaceId", "w1"}, {"relativePath", "data/cmd.txt"}, {"content", files[3].content}});
      other->until_done_or_waiting_on(h.def);
    });
    auto moved = set_custom_root_dir(target.string(), true, stop_backends_of_root);
    ASSERT_TRUE(other) << "the step never came";
    EXPECT_EQ(other->finish(), 0) << "the other process's write failed";

    const fs::path in_use = resolve_root_dir();
    const bool after_last_look = at == "last look done" || at == "switched";
    std::vector<fs::path> kept;
    if (moved.ok()) {
      EXPECT_EQ(in_use, target);
      kept = kept_workspaces(moved.value().kept);
      if (!after_last_look) { EXPECT_TRUE(kept.empty()); }
    } else {
      EXPECT_FALSE(after_last_look) << moved.error();
      EXPECT_EQ(in_use, h.def) << moved.error();
      EXPECT_NE(moved.error().find("仍在被写入"), std::string::npos) << moved.error();
    }
    for (const auto& f : files) {
      auto holds = [&](const fs::path& ws) { return fs::exists(ws / f.rel) && read_text(ws / f.rel) == f.content; };
      bool found = holds(in_use / "workspaces");
      for (const auto& p : kept) found = found || (!f.by_command && holds(p));
      EXPECT_TRUE(found) << f.rel << " is lost (move " << (moved.ok() ? "answered ok" : "failed: " + moved.error())
                         << ")";
    }
    EXPECT_EQ(read_text(in_use / "state.json"), kState);
  }
}

// The program's own writers, as the page calls them from another process
// (the command driver), each started at one step of a move: every one waits
// for the move and writes into the root in use; the move succeeds, with
// nothing kept aside and nothing left under the old root's names.
TEST(MoveWrites, TheProgramsOwnWritersWaitAndWriteTheRootInUse) {
  const auto steps = move_steps();
  ASSERT_GE(steps.size(), 10u);
  struct Writer {
    const char* what;
    const char* script;  // run by sh, $INVOKE the command driver
    // Where its writing lands in a root, and what that file then holds (a
    // folder: "").
    const char* rel;
    const char* holds;
  } const writers[] = {
      {"append_frontend_log", R"(exec "$INVOKE" append_frontend_log '{"lines":["from the page"]}')",
       "logs/frontend.log", "line\nfrom the page\n"},
      // Started, then appended to under the path it answered.
      {"the onboarding log",
       R"(out=$("$INVOKE" start_onboarding_log '{"dateLabel":"2024-05-01"}') || exit 1
          p=${out#'{"ok":"'}; p=${p%'"}'}
          exec "$INVOKE" append_onboarding_log "{\"logPath\":\"$p\",\"line\":\"step one\"}")",
       "logs/onboarding-2024-05-01.log", "Brivok 安装配置日志 开始于 2024-05-01\nstep one\n"},
      // The listing completes each workspace's scaffold.
      {"list_workspaces", R"(exec "$INVOKE" list_workspaces)", "workspaces/w1/identity", ""},
  };
  for (const auto& w : writers) {
    for (const auto& at : steps) {
      SCOPED_TRACE(std::string(w.what) + " started at the step: " + at);
      test::TempHome h;
      populate(h.def);
      const fs::path target = h.tmp / "target";
      std::optional<OtherProcessCall> other;
      MoveStepHook hook([&](const std::string& s) {
        if (s != at || other) return;
        other.emplace(w.script);
        other->until_done_or_waiting_on(h.def);
      });
      auto moved = set_custom_root_dir(target.string(), true, stop_backends_of_root);
      ASSERT_TRUE(other) << "the step never came";
      EXPECT_EQ(other->finish(), 0) << "the writer failed";
      if (!moved.ok()) {
        ADD_FAILURE() << moved.error();
        continue;
      }
      EXPECT_TRUE(moved.value().kept.empty()) << moved.value().kept.front();
      EXPECT_EQ(resolve_root_dir(), target);
      const fs::path wrote = target / w.rel;
      if (*w.holds) {
        EXPECT_TRUE(fs::is_regular_file(wrote) && read_text(wrote) == w.holds) << wrote << " does not hold the line";
      } else {
        EXPECT_TRUE(fs::is_directory(wrote)) << wrote;
      }
      for (const auto& e : fs::directory_iterator(h.def))
        EXPECT_TRUE(e.path().filename() == "root_config.json" || e.path().filename() == "custom_root.txt")
            << "left in the old root: " << e.path();
    }
  }
}

// Written to again after each copy of what changed: the move gives up
// before the switch, with the old root in use and every write in it, and
// nothing of the move left behind.
TEST(MoveWrites, WrittenWithoutEndTheMoveFailsWithNothingChanged) {
  test::TempHome h;
  populate(h.def);
  const fs::path target = h.tmp / "target";
  const fs::path data = h.def / "workspaces" / "w1" / "data";
  int writes = 0;
  MoveStepHook hook([&](const std::string& s) {
    if (s == "copied workspaces" || s == "copied again") write_text(data / ("entry-" + std::to_string(++writes)), "x");
  });
  auto moved = set_custom_root_dir(target.string(), true, stop_backends_of_root);
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().find("仍在被写入"), std::string::npos) << moved.error();
  EXPECT_NE(moved.error().find((data / ("entry-" + std::to_string(writes))).string()), std::string::npos)
      << moved.error();
  EXPECT_GT(writes, 2);
  EXPECT_EQ(resolve_root_dir(), h.def);
  for (int i = 1; i <= writes; ++i) EXPECT_TRUE(fs::exists(data / ("entry-" + std::to_string(i)))) << i;
  EXPECT_EQ(read_text(data / "notes.txt"), "abc");
  EXPECT_EQ(read_text(h.def / "state.json"), kState);
  EXPECT_FALSE(fs::exists(target));
  for (const auto& e : fs::directory_iterator(h.def))
    EXPECT_EQ(e.path().filename().string().find(".brivok-"), std::string::npos) << "left: " << e.path();
  EXPECT_FALSE(fs::exists(h.def / "root_config.json"));
}

// A backend of the root being moved, started three ways: this program's
// child, a backend another process started (known by its pid file), and one
// whose pid file is gone.
enum class Started { ThisProgram, OtherProcess, NoPidFile };
struct BackendCase {
  const char* what;
  Started how;
  bool graceful;  // asked to shut down (it writes its record) rather than killed
};

class MoveWithBackend : public ::testing::TestWithParam<BackendCase> {
 protected:
  void TearDown() override {
    test::drop_backend_child();
    test::kill_processes_under(h_.tmp);
  }
  test::TempHome h_;
};

// Its backend is stopped before the first copy, through the command the
// page calls, and what it wrote until it stopped is in the new root.
TEST_P(MoveWithBackend, StopsBeforeTheCopyAndWhatItWroteMoves) {
  const auto& c = GetParam();
  const std::uint16_t port = test::free_port();
  const fs::path ws = h_.def / "workspaces" / "w1";
  write_text(ws / ".env", "API_PORT=" + std::to_string(port) + "\n");
  write_text(ws / "fake_backend.json", R"({"shutdown_record": true})");
  write_text(h_.def / "state.json", kState);
  const json start_args = {{"venvDir", test::fake_venv().string()}, {"workspaceId", "w1"}};
  std::uint32_t pid = 0;
  if (c.how == Started::ThisProgram) {
    auto st = brivok_service_start(test::fake_venv().string(), "w1");
    ASSERT_TRUE(st.ok()) << st.error();
    pid = st.value().pid.value_or(0);
  } else {
    const pid_t driver = test::start_invoke("brivok_service_start", start_args);
    int status = -1;
    ASSERT_EQ(::waitpid(driver, &status, 0), driver);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto rec = read_pid_file("w1");
    ASSERT_TRUE(rec);
    pid = rec->pid;
    if (c.how == Started::NoPidFile) fs::remove(h_.def / "run" / "brivok-w1.pid");
  }
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(test::wait_until(120, [&] {
    return test::port_open(port) && fs::exists(ws / "data" / "backend.heartbeat");
  })) << "the backend never answered";

  std::optional<bool> running_at_copy;
  MoveStepHook hook([&](const std::string& s) {
    if (s == "copied workspaces") running_at_copy = !test::process_gone(pid);
  });
  const fs::path target = h_.tmp / "target";
  auto moved = test::invoke("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(resolve_root_dir(), target);
  ASSERT_TRUE(running_at_copy);
  EXPECT_FALSE(*running_at_copy) << "the backend still ran while workspaces was copied";
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_FALSE(fs::exists(h_.def / "workspaces"));
  const fs::path moved_ws = target / "workspaces" / "w1";
  EXPECT_EQ(json::parse(read_text(moved_ws / "data" / "fake_backend_start.json"))["pid"], pid);
  if (c.graceful) {
    ASSERT_TRUE(fs::exists(moved_ws / "data" / "fake_shutdown.json")) << "what it wrote as it stopped is lost";
    EXPECT_EQ(json::parse(read_text(moved_ws / "data" / "fake_shutdown.json"))["pid"], pid);
  }
  // Nothing in the new root tells of a backend that runs.
  EXPECT_FALSE(fs::exists(target / "run" / "brivok-w1.pid"));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, MoveWithBackend,
    ::testing::Values(BackendCase{"ThisProgramsChild", Started::ThisProgram, true},
                      BackendCase{"StartedByAnotherProcess", Started::OtherProcess, true},
                      BackendCase{"WithoutItsPidFile", Started::NoPidFile, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace brivok
