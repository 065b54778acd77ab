// Which backends the service commands, the start-up reconcile and a move's
// stop know as the data root's own: every server that serves the root,
// whoever started it (the program, its command shim, another launcher), and
// nothing else. A pid file names each one, with its start time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/processes.hpp"
#include "backend/run_files.hpp"
#include "backend/startup.hpp"
#include "backend_test_util.hpp"
#include "data/cli.hpp"
#include "outside_process.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::write_text;

// What is known of a server, and so what becomes of its pid file where the
// root's backend is not stopped.
enum class Known {
  Backend,   // the root's: known, stopped
  Other,     // provably someone else: untouched, its record dropped
  Unproven,  // a server nothing ties to a root: untouched, its record kept
};

// Where each server runs, and what it has.
struct Scene {
  fs::path root;
  std::uint16_t port = 0;      // the workspace's API port
  fs::path elsewhere;          // a folder outside the root (a user's working folder)
  fs::path other_root;         // another data root
  fs::path server;             // the shipped server of an installation
  fs::path shim;               // the program's command shim for the root
};

// A running server: its pid and what keeps it running.
struct Running {
  std::uint32_t pid = 0;
  std::shared_ptr<void> keep;
  bool own_record = false;  // the program wrote its pid file
};

// The shipped server run from `scene.elsewhere`, listening on `port`, its
// environment changed by `env` (through the shim when `shim`).
Running outside_server(const Scene& scene, std::uint16_t port, bool shim,
                       std::map<std::string, std::optional<std::string>> env) {
  write_text(scene.elsewhere / ".env", "API_PORT=" + std::to_string(port) + "\n");
  test::OutsideStart start;
  start.argv = {(shim ? scene.shim : scene.server).string(), "serve"};
  start.cwd = scene.elsewhere;
  start.env = std::move(env);
  // Listening, as /proc tells (a probe's connection could take the port
  // itself before the server does).
  start.started = [port](std::uint32_t pid) {
    return platform::process_comm(pid) == std::optional<std::string>("brivok-server") &&
           platform::process_listens_on(pid, port);
  };
  auto p = std::make_shared<test::OutsideProcess>(start);
  return Running{p->pid(), p};
}

struct Row {
  const char* what;
  std::function<Running(const Scene&)> start;
  Known known;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

const Row kRows[] = {
    {"TheProgramsOwnStartFromTheRoot",
     [](const Scene&) {
       const pid_t driver = test::start_invoke("brivok_service_start",
                                               {{"venvDir", test::fake_venv().string()}, {"workspaceId", "w1"}});
       int st = -1;
       if (driver <= 0 || ::waitpid(driver, &st, 0) != driver || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
         throw std::runtime_error("the program's start failed");
       auto rec = read_pid_file("w1");
       if (!rec) throw std::runtime_error("the program's start wrote no pid file");
       return Running{rec->pid, nullptr, true};
     },
     Known::Backend},
    // The user's shell, in a folder of its own, without BRIVOK_ROOT: the
    // shim names the root it was written for.
    {"TheCommandShimFromElsewhere",
     [](const Scene& s) { return outside_server(s, test::free_port(), true, {{"BRIVOK_ROOT", std::nullopt}}); },
     Known::Backend},
    {"TheCommandShimForAnotherRoot",
     [](const Scene& s) {
       return outside_server(s, test::free_port(), true, {{"BRIVOK_ROOT", s.other_root.string()}});
     },
     Known::Other},
    // Another launcher, which names no root: it listens on the workspace's port.
    {"AServerOnTheWorkspacesPort",
     [](const Scene& s) { return outside_server(s, s.port, false, {{"BRIVOK_ROOT", std::nullopt}}); },
     Known::Backend},
    {"AServerNothingTiesToARoot",
     [](const Scene& s) { return outside_server(s, test::free_port(), false, {{"BRIVOK_ROOT", std::nullopt}}); },
     Known::Unproven},
    {"AUsersSleep",
     [](const Scene& s) {
       auto p = std::make_shared<test::OutsideProcess>(std::vector<std::string>{"sleep", "600"}, s.elsewhere);
       return Running{p->pid(), p};
     },
     Known::Other},
};

// What each operation does with the record of the server.
enum class Op { Status, Stop, Reconcile, MoveStop };
const char* op_name(Op op) {
  switch (op) {
    case Op::Status: return "status";
    case Op::Stop: return "stop";
    case Op::Reconcile: return "the start-up reconcile";
    case Op::MoveStop: return "a move's stop";
  }
  return "";
}

// A move's stop sweeps every process of the machine: run alone, in private
// namespaces.
class ServedRootSerial : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override {
    test::drop_backend_child();
    test::kill_processes_under(root_.root());
  }
  test::TempRoot root_;
  test::TempDir outside_;
};

TEST_P(ServedRootSerial, KnownAndStoppedExactlyWhereItServesTheRoot) {
  const Row& row = GetParam();
  Scene s;
  s.root = root_.root();
  s.port = test::free_port();
  s.elsewhere = outside_.path() / "work";
  s.other_root = outside_.path() / "other-root";
  fs::create_directories(s.elsewhere);
  fs::create_directories(s.other_root);
  test::ShippedDriver install(outside_.path() / "app");
  s.server = outside_.path() / "app" / "resources" / "brivok-server" / "brivok-server";
  s.shim = outside_.path() / "bin" / "brivok";
  write_text(s.shim, cli_shim_content(s.server, s.root));
  fs::permissions(s.shim, fs::perms::owner_all);
  // No heartbeat of its own in the workspace: the reconcile sees only the
  // stale one written below.
  test::make_workspace("w1", s.port, {{"heartbeat", false}});

  for (Op op : {Op::Status, Op::Stop, Op::Reconcile, Op::MoveStop}) {
    SCOPED_TRACE(op_name(op));
    Running server = row.start(s);
    ASSERT_TRUE(is_pid_alive(server.pid));
    fs::create_directories(resolve_run_dir());
    const fs::path pid_file = resolve_pid_file_path("w1");
    if (!server.own_record) {
      auto start = platform::process_start_time(server.pid);
      ASSERT_TRUE(start);
      write_text(pid_file, "{\"pid\": " + std::to_string(server.pid) +
                               ", \"started_by\": \"external\", \"started_at\": " + std::to_string(*start) + "}");
    }
    const std::string record = read_text(pid_file);
    write_text(resolve_heartbeat_path("w1"),
               "{\"pid\": " + std::to_string(server.pid) + ", \"timestamp\": " +
                   std::to_string(get_unix_time_secs() - 90) + "}");

    const bool backend = row.known == Known::Backend;
    bool record_stays = row.known == Known::Unproven;
    switch (op) {
      case Op::Status: {
        auto st = test::invoke("brivok_service_status", {{"workspaceId", "w1"}});
        ASSERT_TRUE(st.ok) << st.value.dump();
        EXPECT_EQ(st.value["running"], backend) << st.value.dump();
        EXPECT_EQ(st.value["pid"], backend ? json(server.pid) : json(nullptr));
        record_stays = record_stays || backend;
        break;
      }
      case Op::Stop: {
        auto st = test::invoke("brivok_service_stop", {{"workspaceId", "w1"}});
        ASSERT_TRUE(st.ok) << st.value.dump();
        EXPECT_EQ(st.value["running"], false);
        break;
      }
      case Op::Reconcile:
        reconcile_backend_at_startup();
        break;
      case Op::MoveStop: {
        std::vector<std::string> set_aside;
        auto st = stop_backends_of_root_naming(set_aside);
        ASSERT_TRUE(st.ok()) << st.error();
        // A record that proves nothing is set aside, named in the answer.
        const bool aside = !backend;
        std::vector<std::string> stale;
        for (const auto& e : fs::directory_iterator(resolve_run_dir()))
          if (e.path().filename().string().starts_with("brivok-w1.pid.stale-")) stale.push_back(e.path().filename());
        ASSERT_EQ(stale.size(), aside ? 1u : 0u);
        ASSERT_EQ(set_aside.size(), aside ? 1u : 0u);
        if (aside) {
          EXPECT_EQ(read_text(resolve_run_dir() / stale.front()), record);
          EXPECT_NE(set_aside.front().find("(PID=" + std::to_string(server.pid) + ")"), std::string::npos)
              << set_aside.front();
          fs::remove(resolve_run_dir() / stale.front());
        }
        record_stays = false;
        break;
      }
    }
    if (backend && op != Op::Status) {
      EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(server.pid); }))
          << "the root's backend still runs";
    } else {
      EXPECT_TRUE(platform::process_exists(server.pid)) << "a process that does not serve the root was stopped";
    }
    EXPECT_EQ(fs::exists(pid_file), record_stays);
    if (record_stays) {
      EXPECT_EQ(read_text(pid_file), record);
    }

    std::error_code ec;
    fs::remove(pid_file, ec);
    remove_heartbeat_file("w1");
    server.keep.reset();
    if (server.own_record) test::kill_processes_under(s.root);
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(server.pid); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServedRootSerial, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace brivok
