// What starts while the data root moves: a backend start waits for the move
// and then runs in, and is recorded in, the root in use, never in a copy
// that is not; the program's own long jobs (venv, pip) and a move never
// overlap: a running job refuses the move, named, and no job starts while a
// move runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/launch.hpp"
#include "backend/processes.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "backend_test_util.hpp"
#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "move_test_util.hpp"
#include "py_fixture.hpp"
#include "python/venv_pip.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

// The backend of w1 on a port of its own.
void populate(const fs::path& root) { test::populate_move_root(root, test::free_port()); }

// Whether `p` is `dir` or lies below it (both as they really lead).
bool lies_in(const fs::path& p, const fs::path& dir) {
  const std::string in = fs::weakly_canonical(p).string(), top = fs::weakly_canonical(dir).string();
  return in == top || in.starts_with(top + "/");
}

// After the move and the start: the backend of w1 runs in the root in use,
// its pid file there, and nothing runs from the old root or a copy kept in it.
void expect_backend_in_root_in_use(const fs::path& old_root) {
  const fs::path in_use = resolve_root_dir();
  auto rec = read_pid_file("w1");
  ASSERT_TRUE(rec) << "no pid file in the root in use " << in_use;
  EXPECT_FALSE(test::process_gone(rec->pid)) << "the backend the pid file names is gone";
  std::error_code ec;
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(rec->pid) + "/cwd", ec);
  EXPECT_TRUE(lies_in(cwd, in_use / "workspaces" / "w1")) << "the backend works in " << cwd;
  EXPECT_TRUE(test::processes_under(old_root).empty()) << "a backend runs in the old root";
}

class MoveAndStart : public ::testing::Test {
 protected:
  void TearDown() override {
    test::drop_backend_child();
    if (h_) test::kill_processes_under(h_->tmp);
  }
  std::optional<test::TempHome> h_;
};

// Started by another process (the page of a second window, a launcher) at
// each step of a move: it waits for the move, then starts in the root in
// use and answers running with the pid file there.
TEST_F(MoveAndStart, AStartInAnotherProcessAtAnyStepRunsInTheRootInUse) {
  const auto steps = test::move_steps(populate);
  ASSERT_GE(steps.size(), 10u);
  for (const auto& at : steps) {
    SCOPED_TRACE("the start comes at the step: " + at);
    if (h_) test::kill_processes_under(h_->tmp);
    h_.emplace();
    populate(h_->def);
    std::optional<test::OtherProcessCall> start;
    test::Recorded moved;
    {
      test::MoveStepHook hook([&](const std::string& s) {
        if (s != at || start) return;
        start.emplace("brivok_service_start", json{{"venvDir", test::fake_venv().string()}, {"workspaceId", "w1"}});
        start->until_done_or_waiting_on(h_->def);
      });
      moved = test::invoke("set_custom_root_dir", {{"path", (h_->tmp / "target").string()}, {"migrate", true}});
    }
    ASSERT_TRUE(start) << "the step never came";
    EXPECT_EQ(start->finish(), 0) << "the start failed";
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    EXPECT_EQ(resolve_root_dir(), h_->tmp / "target");
    expect_backend_in_root_in_use(h_->def);
  }
}

// The launch's automatic start, on its thread in this program, at a step of
// a move: the same.
TEST_F(MoveAndStart, TheAutoStartAtAStepRunsInTheRootInUse) {
  for (const char* at : {"backends stopped", "copied workspaces", "last look done", "switched"}) {
    SCOPED_TRACE(std::string("the auto-start comes at the step: ") + at);
    if (h_) test::kill_processes_under(h_->tmp);
    test::drop_backend_child();
    h_.emplace();
    populate(h_->def);
    bool started = false;
    test::Recorded moved;
    {
      test::MoveStepHook hook([&](const std::string& s) {
        if (s != at || started) return;
        started = true;
        // The descriptors the move itself holds on the root (its lock).
        const int held = test::times_open(::getpid(), h_->def);
        BACKEND_AUTO_STARTING = true;
        std::thread(auto_start_backend_thread, test::fake_venv().string(), std::string("w1")).detach();
        // Done, or waiting for the root's lock.
        ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] {
          return !BACKEND_AUTO_STARTING.load() || test::times_open(::getpid(), h_->def) > held;
        }));
      });
      moved = test::invoke("set_custom_root_dir", {{"path", (h_->tmp / "target").string()}, {"migrate", true}});
    }
    ASSERT_TRUE(started) << "the step never came";
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [] { return !BACKEND_AUTO_STARTING.load(); }));
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    EXPECT_EQ(resolve_root_dir(), h_->tmp / "target");
    expect_backend_in_root_in_use(h_->def);
  }
}

// ---- the program's own long jobs ---------------------------------------------

// An event sink that holds the job at its first event until released: the
// job is then running (its work not yet done) for as long as the test needs.
class HeldAtFirstEvent {
 public:
  python::PipEventSink sink() {
    return [this](const PipInstallEvent&) {
      std::unique_lock lk(mu_);
      ++events_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    };
  }
  bool wait_entered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(test::kStateWaitSecs), [&] { return events_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int events_ = 0;
  bool released_ = false;
};

const char* const kNoIndex = "http://127.0.0.1:9/simple/";

// pip install into the root's venv, running (held at its first event) as
// the move begins: the move is refused, naming the job, and nothing has
// changed; once the job has ended the same move goes through.
TEST(MoveAndJobs, ARunningJobRefusesTheMoveNamingIt) {
  test::TempHome h;
  populate(h.def);
  test::make_fake_brivok_venv(h.def / "venv");
  const fs::path target = h.tmp / "target";
  HeldAtFirstEvent held;
  std::optional<Result<std::string>> installed;
  std::thread job([&] { installed = python::pip_install((h.def / "venv").string(), "brivok", kNoIndex, held.sink()); });
  ASSERT_TRUE(held.wait_entered());
  const auto before = test::tree_of(h.def);
  auto moved = set_custom_root_dir(target.string(), true, stop_backends_of_root);
  const auto after = test::tree_of(h.def);
  held.release();
  job.join();

  ASSERT_FALSE(moved.ok()) << "moved while pip wrote into the root";
  EXPECT_EQ(moved.error(), "数据目录中有正在进行的任务（pip install brivok：" + (h.def / "venv").string() +
                               "），已中止迁移，配置未更改。请等待任务完成后重试。");
  EXPECT_EQ(after, before);
  EXPECT_EQ(resolve_root_dir(), h.def);
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->ok());  // no pip in that venv

  auto again = set_custom_root_dir(target.string(), true, stop_backends_of_root);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(resolve_root_dir(), target);
}

// Each long job, started at a step of a move into the root being moved, is
// refused at once (pip without a single event), and runs again once the
// move is done.
TEST(MoveAndJobs, NoJobStartsWhileAMoveRuns) {
  struct Job {
    const char* what;
    std::function<Result<std::string>(const fs::path& root, int& events)> run;
  } const jobs[] = {
      {"创建 venv", [](const fs::path& root, int&) { return python::create_venv((root / "venv2").string()); }},
      {"pip install brivok",
       [](const fs::path& root, int& events) {
         return python::pip_install((root / "venv").string(), "brivok", kNoIndex,
                                    [&](const PipInstallEvent&) { ++events; });
       }},
      {"pip uninstall brivok",
       [](const fs::path& root, int&) { return python::pip_uninstall((root / "venv").string(), "brivok"); }},
  };
  for (const auto& job : jobs) {
    for (const char* at : {"backends stopped", "record written", "switched"}) {
      SCOPED_TRACE(std::string(job.what) + " at the step " + at);
      test::TempHome h;
      populate(h.def);
      test::make_fake_brivok_venv(h.def / "venv");
      const fs::path target = h.tmp / "target";
      std::optional<Result<std::string>> during;
      int events = 0;
      {
        test::MoveStepHook hook([&](const std::string& s) {
          if (s == at && !during) during = job.run(h.def, events);
        });
        auto moved = set_custom_root_dir(target.string(), true, stop_backends_of_root);
        ASSERT_TRUE(moved.ok()) << moved.error();
      }
      ASSERT_TRUE(during) << "the step never came";
      ASSERT_FALSE(during->ok());
      EXPECT_EQ(during->error(), "数据目录正在迁移，无法执行 " + std::string(job.what) + "，请在迁移完成后重试。");
      EXPECT_EQ(events, 0);
      EXPECT_FALSE(fs::exists(h.def / "venv2"));
      EXPECT_FALSE(fs::exists(target / "venv2"));

      auto later = job.run(target, events);
      EXPECT_TRUE(later.ok() || later.error().find("数据目录正在迁移") == std::string::npos) << later.error();
    }
  }
}

}  // namespace
}  // namespace brivok
