// What a data-root move may stop, and whom it must wait for: it stops only
// the processes it can show are backends of the root it moves, and it does
// not move a root in which another process still works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/run_files.hpp"
#include "backend_test_util.hpp"
#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "move_test_util.hpp"
#include "outside_process.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::write_text;

const char* const kState = test::kMoveState;

// The move as the page asks for it: {ok, answer or error text}.
test::Recorded move_to(const fs::path& target) {
  return test::invoke("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
}

std::string pid_record(std::uint32_t pid) {
  auto start = platform::process_start_time(pid);
  if (!start) throw std::runtime_error("no start time of pid " + std::to_string(pid));
  return "{\"pid\": " + std::to_string(pid) + ", \"started_at\": " + std::to_string(*start) + "}";
}

// A name with a line feed inside and at its end, and a direction override:
// shown whole, escaped.
const std::string kOddName = "a\nb\u202e\n";
const std::string kOddNameShown = "a\\x0ab\\u202e\\x0a";

// A process of the user's (a Python that sleeps) that names itself `name`,
// working in `cwd`.
std::unique_ptr<test::OutsideProcess> named_process(const std::string& name, const fs::path& cwd) {
  std::string bytes;
  for (unsigned char c : name) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    bytes += buf;
  }
  test::OutsideStart start;
  start.argv = {"python3", "-c",
                "import ctypes, time\n"
                "ctypes.CDLL(None).prctl(15, b'" + bytes + "', 0, 0, 0)\n"  // PR_SET_NAME
                "time.sleep(600)\n"};
  start.cwd = cwd;
  // As the kernel keeps it: the name and one line feed.
  start.started = [name](std::uint32_t pid) { return read_text("/proc/" + std::to_string(pid) + "/comm") == name + "\n"; };
  return std::make_unique<test::OutsideProcess>(start);
}

// ---- pid files that prove nothing -------------------------------------------

// A pid file of the root being moved (run/brivok-w2.pid) and the process it
// names; none of these is a backend of the root.
struct Named {
  std::uint32_t pid = 0;
  std::string record;  // the pid file's bytes
  std::shared_ptr<void> keep;  // what keeps the process running
  std::string shown_name = {};  // how the note names it (not checked when empty)
};
struct PidFileRow {
  const char* what;
  // Empty when this machine cannot make the process (the reason in `why_not`).
  std::function<std::optional<Named>(const test::TempHome&, std::string& why_not)> make;
};

void PrintTo(const PidFileRow& row, std::ostream* os) { *os << row.what; }

const PidFileRow kPidFileRows[] = {
    {"UsersSleepWithItsStartTime",
     [](const test::TempHome&, std::string&) -> std::optional<Named> {
       auto p = std::make_shared<test::UnrelatedProcess>();
       return Named{p->pid(), pid_record(p->pid()), p};
     }},
    {"UsersSleepAsABarePid",
     [](const test::TempHome&, std::string&) -> std::optional<Named> {
       auto p = std::make_shared<test::UnrelatedProcess>();
       return Named{p->pid(), std::to_string(p->pid()), p};
     }},
    {"TheProgramItself",
     [](const test::TempHome&, std::string&) -> std::optional<Named> {
       const auto self = static_cast<std::uint32_t>(::getpid());
       return Named{self, pid_record(self), nullptr};
     }},
    {"Pid1", [](const test::TempHome&, std::string&) -> std::optional<Named> { return Named{1, pid_record(1), nullptr}; }},
    {"AProcessWhoseNameHoldsLineFeeds",
     [](const test::TempHome& h, std::string&) -> std::optional<Named> {
       std::shared_ptr<test::OutsideProcess> p = named_process(kOddName, h.tmp);
       return Named{p->pid(), pid_record(p->pid()), p, kOddNameShown};
     }},
    // Root A (the one moved) is a copy of root B with its run folder: B's
    // pid file names B's backend, which runs in B.
    {"AnotherRootsBackend",
     [](const test::TempHome& h, std::string&) -> std::optional<Named> {
       const fs::path b = h.tmp / "b";
       auto p = std::make_shared<test::OtherRootBackend>(b, "w1", test::free_port());
       return Named{p->pid(), read_text(b / "run" / "brivok-w1.pid"), p};
     }},
    {"AnotherUsersBackend",
     [](const test::TempHome&, std::string& why_not) -> std::optional<Named> {
       auto p = std::make_shared<test::OtherUsersBackend>();
       if (!p->started()) {
         why_not = p->why_not();
         return std::nullopt;
       }
       return Named{p->pid(), pid_record(p->pid()), p};
     }},
};

// Scans every process of the machine (through the move's stop of the
// root's backends): run alone, in private namespaces.
class MoveProofSerial : public ::testing::TestWithParam<PidFileRow> {
 protected:
  void TearDown() override {
    test::drop_backend_child();
    test::kill_processes_under(h_.tmp);
  }
  test::TempHome h_;
};

// Beside the root's own backend (started by another process, known by its
// pid file and where it runs), a pid file naming a process that is no
// backend of the root: the move stops only the root's backend; the other
// process lives on, and its pid file is set aside under another name and
// named in the answer.
TEST_P(MoveProofSerial, StopsOnlyTheRootsOwnBackend) {
  std::string why_not;
  auto named = GetParam().make(h_, why_not);
  if (!named) GTEST_SKIP() << why_not;
  const fs::path def = h_.def;
  const std::uint16_t port = test::free_port();
  write_text(def / "workspaces" / "w1" / ".env", "API_PORT=" + std::to_string(port) + "\n");
  write_text(def / "workspaces" / "w2" / ".env", "API_PORT=" + std::to_string(test::free_port()) + "\n");
  write_text(def / "state.json", kState);
  const pid_t driver = test::start_invoke("brivok_service_start", {{"venvDir", test::fake_venv().string()}, {"workspaceId", "w1"}});
  int status = -1;
  ASSERT_EQ(::waitpid(driver, &status, 0), driver);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto own = read_pid_file("w1");
  ASSERT_TRUE(own);
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::port_open(port); }));
  write_text(def / "run" / "brivok-w2.pid", named->record);

  const fs::path target = h_.tmp / "target";
  auto moved = move_to(target);
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(resolve_root_dir(), target);
  EXPECT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return test::process_gone(own->pid); }))
      << "the root's own backend still runs";
  EXPECT_TRUE(platform::process_exists(named->pid)) << "a process the pid file does not prove was stopped";
  EXPECT_FALSE(fs::exists(target / "run" / "brivok-w1.pid"));
  EXPECT_FALSE(fs::exists(target / "run" / "brivok-w2.pid")) << "the pid file still counts as a record";
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(target / "run"))
    if (e.path().filename().string().starts_with("brivok-w2.pid.stale-")) aside.push_back(e.path().filename().string());
  ASSERT_EQ(aside.size(), 1u) << "the pid file was not set aside";
  EXPECT_EQ(read_text(target / "run" / aside.front()), named->record);
  ASSERT_TRUE(moved.value.contains("kept")) << moved.value.dump();
  std::string note;
  for (const auto& k : moved.value["kept"])
    if (k.get<std::string>().starts_with("run/brivok-w2.pid: ")) note = k.get<std::string>();
  EXPECT_NE(note.find("(PID=" + std::to_string(named->pid) + ")"), std::string::npos) << moved.value.dump();
  if (!named->shown_name.empty()) {
    EXPECT_NE(note.find("记录的进程 " + named->shown_name + " (PID="), std::string::npos) << note;
  }
  EXPECT_NE(note.find(aside.front()), std::string::npos) << note;
}

INSTANTIATE_TEST_SUITE_P(PidFiles, MoveProofSerial, ::testing::ValuesIn(kPidFileRows),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- processes that still work in the root ----------------------------------

struct HolderRow {
  const char* what;
  // Starts the process in root `def` (scratch folder `tmp`); `shown` is how
  // the refusal names it.
  std::function<std::unique_ptr<test::OutsideProcess>(const fs::path& def, const fs::path& tmp)> start;
  const char* shown;
};

const HolderRow kHolderRows[] = {
    {"its working folder in a workspace",
     [](const fs::path& def, const fs::path&) {
       return std::make_unique<test::OutsideProcess>(std::vector<std::string>{"sleep", "600"},
                                                     def / "workspaces" / "w1" / "data");
     },
     "{name} (PID={})：工作目录 {root}/workspaces/w1/data"},
    {"its working folder the root itself",
     [](const fs::path& def, const fs::path&) {
       return std::make_unique<test::OutsideProcess>(std::vector<std::string>{"sleep", "600"}, def);
     },
     "{name} (PID={})：工作目录 {root}）"},
    {"a file held open",
     [](const fs::path& def, const fs::path& tmp) {
       return std::make_unique<test::OutsideProcess>(std::vector<std::string>{"sleep", "600"}, tmp,
                                                     def / "workspaces" / "w1" / "journal.log");
     },
     "{name} (PID={})：打开了 {root}/workspaces/w1/journal.log"},
    {"a file mapped, its descriptor closed",
     [](const fs::path& def, const fs::path& tmp) {
       const std::string script =
           "import ctypes, os, time\n"
           "libc = ctypes.CDLL(None)\n"
           "libc.mmap.restype = ctypes.c_void_p\n"
           "libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, "
           "ctypes.c_long]\n"
           "fd = os.open('" + (def / "logs" / "frontend.log").string() + "', os.O_RDONLY)\n"
           "libc.mmap(None, 4096, 1, 1, fd, 0)\n"  // PROT_READ, MAP_SHARED
           "os.close(fd)\n"
           "time.sleep(600)\n";
       auto p = std::make_unique<test::OutsideProcess>(std::vector<std::string>{"python3", "-c", script}, tmp);
       const std::string proc = "/proc/" + std::to_string(p->pid());
       const bool mapped = test::wait_until(test::kStateWaitSecs, [&] {
         std::error_code ec;
         for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
           std::error_code lec;
           if (fs::read_symlink(it->path(), lec).filename() == "frontend.log") return false;
         }
         return read_text(proc + "/maps").find("frontend.log") != std::string::npos;
       });
       if (!mapped) throw std::runtime_error("the file was never mapped alone");
       return p;
     },
     "{name} (PID={})：映射了 {root}/logs/frontend.log"},
    {"a name that holds line feeds",
     [](const fs::path& def, const fs::path&) { return named_process(kOddName, def / "workspaces" / "w1" / "data"); },
     "a\\x0ab\\u202e\\x0a (PID={})：工作目录 {root}/workspaces/w1/data"},
};

// When the process comes: before the move, or while it copies, or after
// the copies took their names, before the last look.
const char* const kWhen[] = {"", "copied workspaces", "record written"};

std::string filled(std::string text, std::uint32_t pid, const fs::path& root) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{}", std::to_string(pid)},
                            {"{root}", root.string()},
                            {"{name}", platform::process_comm(pid).value_or("?")}})
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

void populate(const fs::path& root) {
  write_text(root / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
  write_text(root / "workspaces" / "w1" / "data" / "notes.txt", "abc");
  write_text(root / "workspaces" / "w1" / "journal.log", "entry\n");
  write_text(root / "logs" / "frontend.log", "line\n");
  write_text(root / "state.json", kState);
}

// A process other than this program that works in the root (its working
// folder there, a file there open or mapped), there before the move or come
// while it runs: the move refuses, naming it, and nothing has changed; once
// it is gone the same move goes through.
TEST(MoveHolders, ARootAnotherProcessWorksInIsNotMoved) {
  for (const auto& row : kHolderRows) {
    for (const char* when : kWhen) {
      SCOPED_TRACE(std::string(row.what) + (*when ? ", from the step " + std::string(when) : ", from the start"));
      test::TempHome h;
      populate(h.def);
      const fs::path target = h.tmp / "target";
      fs::create_directories(h.tmp / "scratch");
      std::unique_ptr<test::OutsideProcess> holder;
      if (!*when) holder = row.start(h.def, h.tmp / "scratch");
      const auto before = test::tree_of(h.def);
      std::optional<test::Recorded> moved;
      {
        test::MoveStepHook hook([&](const std::string& s) {
          if (!holder && s == when) holder = row.start(h.def, h.tmp / "scratch");
        });
        moved = move_to(target);
      }
      ASSERT_TRUE(holder) << "the step never came";
      ASSERT_FALSE(moved->ok) << "moved from under a process that works there: " << moved->value.dump();
      const std::string text = moved->value.get<std::string>();
      EXPECT_TRUE(text.starts_with("数据目录正被其他程序使用（")) << text;
      EXPECT_TRUE(text.ends_with("），已中止迁移，配置未更改。请关闭这些程序后重试。")) << text;
      EXPECT_NE(text.find(filled(row.shown, holder->pid(), fs::canonical(h.def))), std::string::npos) << text;
      EXPECT_EQ(resolve_root_dir(), h.def);
      EXPECT_FALSE(fs::exists(h.def / "root_config.json"));
      EXPECT_EQ(test::tree_of(h.def), before);
      EXPECT_FALSE(fs::exists(target)) << "the move left something at the target";
      EXPECT_TRUE(holder->alive());

      holder->end();
      auto again = move_to(target);
      ASSERT_TRUE(again.ok) << again.value.dump();
      EXPECT_EQ(resolve_root_dir(), target);
      EXPECT_EQ(read_text(target / "workspaces" / "w1" / "data" / "notes.txt"), "abc");
      EXPECT_FALSE(fs::exists(h.def / "workspaces"));
    }
  }
}

// The program's own children are its own: one working in the root does not
// hold the move.
TEST(MoveHolders, TheProgramsOwnChildDoesNotHoldIt) {
  test::TempHome h;
  populate(h.def);
  platform::SpawnOptions o;
  o.argv = {"sleep", "600"};
  o.cwd = h.def / "workspaces" / "w1" / "data";
  auto child = platform::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  auto moved = move_to(h.tmp / "target");
  ::kill(*child, SIGKILL);
  int st;
  ::waitpid(*child, &st, 0);
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(resolve_root_dir(), h.tmp / "target");
}

}  // namespace
}  // namespace brivok
