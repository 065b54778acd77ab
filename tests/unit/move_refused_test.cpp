// A move the program refuses because another process works in the root:
// refused before anything is stopped, it leaves the root's backend running
// and every file as it was; refused only after the backends were stopped,
// it says which.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/run_files.hpp"
#include "data/cli.hpp"
#include "platform/process.hpp"
#include "backend/service.hpp"
#include "backend_test_util.hpp"
#include "data/paths.hpp"
#include "move_test_util.hpp"
#include "outside_process.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::write_text;

enum class Started { ThisProgram, OtherProcess };

// The root's backend of workspace w1 on a port of its own, started as `how`
// says; answers its pid once it listens.
std::uint32_t start_backend(const fs::path& root, Started how) {
  const std::uint16_t port = test::free_port();
  test::populate_move_root(root, port);
  std::uint32_t pid = 0;
  if (how == Started::ThisProgram) {
    auto st = brivok_service_start(test::fake_venv().string(), "w1");
    EXPECT_TRUE(st.ok()) << st.error();
    if (st.ok()) pid = st.value().pid.value_or(0);
  } else {
    test::OtherProcessCall start("brivok_service_start",
                                 json{{"venvDir", test::fake_venv().string()}, {"workspaceId", "w1"}});
    EXPECT_EQ(start.finish(), 0);
    if (auto rec = read_pid_file("w1")) pid = rec->pid;
  }
  EXPECT_TRUE(pid != 0 && test::wait_until(test::kStateWaitSecs, [&] { return test::port_open(port); }))
      << "the backend never listened";
  return pid;
}

// Everything in the root but what the running backend itself keeps writing
// (its heartbeat and its service log).
std::map<std::string, std::string> files_but_the_backends(const fs::path& root) {
  auto tree = test::tree_of(root);
  std::erase_if(tree, [](const auto& e) {
    return e.first.find("backend.heartbeat") != std::string::npos || e.first == "/workspaces/w1/logs/brivok-serve.log";
  });
  return tree;
}

// A user's process that works in the root.
struct Holder {
  const char* what;
  std::function<std::unique_ptr<test::OutsideProcess>(const fs::path& root, const fs::path& scratch)> start;
};

const Holder kHolders[] = {
    {"a sleep working in logs",
     [](const fs::path& root, const fs::path&) {
       return std::make_unique<test::OutsideProcess>(std::vector<std::string>{"sleep", "600"}, root / "logs");
     }},
    {"a file held open in the workspace",
     [](const fs::path& root, const fs::path& scratch) {
       return std::make_unique<test::OutsideProcess>(std::vector<std::string>{"sleep", "600"}, scratch,
                                                     root / "workspaces" / "w1" / "journal.log");
     }},
};

class RefusedMove : public ::testing::Test {
 protected:
  void TearDown() override {
    test::drop_backend_child();
    test::kill_processes_under(h_.tmp);
  }
  test::TempHome h_;
};

// There before the move: it is refused before anything is stopped. The
// backend (this program's child, or one another process started) runs on,
// its run files stay byte for byte under their names (a pid file that
// proves nothing too, not set aside), and so does everything else.
TEST_F(RefusedMove, AHolderFromTheStartLeavesTheBackendAndEveryFile) {
  struct Case {
    Started how;
    const Holder& holder;
  } const cases[] = {{Started::OtherProcess, kHolders[0]}, {Started::ThisProgram, kHolders[1]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how == Started::ThisProgram ? "this program's backend, " : "another process's backend, ") +
                 c.holder.what);
    const fs::path def = h_.def;
    const std::uint32_t pid = start_backend(def, c.how);
    ASSERT_NE(pid, 0u);
    // A pid file naming a process that is no backend of the root.
    test::UnrelatedProcess unrelated;
    write_text(def / "run" / "brivok-w2.pid", std::to_string(unrelated.pid()));
    fs::create_directories(h_.tmp / "scratch");
    auto holder = c.holder.start(def, h_.tmp / "scratch");
    const auto run_before = test::tree_of(def / "run");
    const auto before = files_but_the_backends(def);

    auto moved = test::invoke("set_custom_root_dir", {{"path", (h_.tmp / "target").string()}, {"migrate", true}});
    ASSERT_FALSE(moved.ok) << moved.value.dump();
    const std::string text = moved.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("数据目录正被其他程序使用（")) << text;
    EXPECT_NE(text.find("(PID=" + std::to_string(holder->pid()) + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find("PID=" + std::to_string(pid)), std::string::npos) << "the backend is named: " << text;
    EXPECT_EQ(text.find("已停止"), std::string::npos) << text;

    EXPECT_FALSE(test::process_gone(pid)) << "the refused move stopped the backend";
    EXPECT_EQ(test::tree_of(def / "run"), run_before) << "a run file changed";
    EXPECT_EQ(files_but_the_backends(def), before);
    EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] {
      return fs::exists(def / "workspaces" / "w1" / "data" / "backend.heartbeat");
    })) << "the heartbeat file is gone";
    auto status = brivok_service_status("w1");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(status.value().running);
    EXPECT_EQ(status.value().pid, pid);
    EXPECT_EQ(resolve_root_dir(), def);
    EXPECT_FALSE(fs::exists(h_.tmp / "target"));
    EXPECT_TRUE(holder->alive());

    holder->end();
    test::drop_backend_child();
    test::kill_processes_under(def);
    fs::remove_all(def);
  }
}

// Come only once the backends were stopped (while the move copies, or
// just before its last look): refused, and the answer names the backend it
// stopped, which the move does not start again.
TEST_F(RefusedMove, AHolderThatComesLaterIsRefusedNamingTheStoppedBackend) {
  for (const char* when : {"copied workspaces", "record written"}) {
    SCOPED_TRACE(std::string("the holder comes at the step ") + when);
    const fs::path def = h_.def;
    const std::uint32_t pid = start_backend(def, Started::OtherProcess);
    ASSERT_NE(pid, 0u);
    std::unique_ptr<test::OutsideProcess> holder;
    std::optional<test::Recorded> moved;
    {
      test::MoveStepHook hook([&](const std::string& s) {
        if (!holder && s == when) holder = kHolders[0].start(def, h_.tmp);
      });
      moved = test::invoke("set_custom_root_dir", {{"path", (h_.tmp / "target").string()}, {"migrate", true}});
    }
    ASSERT_TRUE(holder) << "the step never came";
    ASSERT_FALSE(moved->ok) << moved->value.dump();
    const std::string text = moved->value.get<std::string>();
    EXPECT_TRUE(text.starts_with("数据目录正被其他程序使用（")) << text;
    EXPECT_NE(text.find("(PID=" + std::to_string(holder->pid()) + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("迁移前已停止的后端服务：w1 (PID=" + std::to_string(pid) + ")"), std::string::npos) << text;
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_EQ(resolve_root_dir(), def);
    EXPECT_FALSE(fs::exists(h_.tmp / "target"));

    holder->end();
    test::kill_processes_under(def);
    fs::remove_all(def);
  }
}

// The root's backends are stopped by the move, not taken for other programs
// working in it, whatever makes them the root's: here a server run from a
// folder of the user's that holds a file of the workspace open, known by the
// root its command shim names, or by the workspace's port it listens on.
TEST_F(RefusedMove, TheRootsBackendsHoldingItsFilesAreStoppedNotTakenForHolders) {
  struct Case {
    const char* what;
    bool shim;
  } const cases[] = {{"started by the root's command shim", true}, {"listening on the workspace's port", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path def = h_.def;
    const std::uint16_t port = test::free_port();
    test::populate_move_root(def, port);
    const fs::path work = h_.tmp / "work";
    fs::create_directories(work);
    const std::uint16_t listens = c.shim ? test::free_port() : port;
    write_text(work / ".env", "API_PORT=" + std::to_string(listens) + "\n");
    test::ShippedDriver install(h_.tmp / "app");
    const fs::path server = h_.tmp / "app" / "resources" / "brivok-server" / "brivok-server";
    const fs::path shim = h_.tmp / "bin" / "brivok";
    write_text(shim, cli_shim_content(server, def));
    fs::permissions(shim, fs::perms::owner_all);
    test::OutsideStart start;
    start.argv = {(c.shim ? shim : server).string(), "serve"};
    start.cwd = work;
    start.hold_open = def / "workspaces" / "w1" / "journal.log";
    start.env = {{"BRIVOK_ROOT", std::nullopt}};
    start.started = [listens](std::uint32_t pid) {
      return platform::process_comm(pid) == std::optional<std::string>("brivok-server") &&
             platform::process_listens_on(pid, listens);
    };
    test::OutsideProcess backend(start);
    auto started_at = platform::process_start_time(backend.pid());
    ASSERT_TRUE(started_at);
    write_text(def / "run" / "brivok-w1.pid", "{\"pid\": " + std::to_string(backend.pid()) +
                                                  ", \"started_by\": \"external\", \"started_at\": " +
                                                  std::to_string(*started_at) + "}");

    auto moved = test::invoke("set_custom_root_dir", {{"path", (h_.tmp / "target").string()}, {"migrate", true}});
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(backend.pid()); }))
        << "the root's backend still runs";
    EXPECT_EQ(resolve_root_dir(), h_.tmp / "target");

    backend.end();
    test::kill_processes_under(h_.tmp);
    fs::remove_all(def);  // with the record of the custom root
    fs::remove_all(h_.tmp / "target");
    fs::remove_all(work);
  }
}

}  // namespace
}  // namespace brivok
