// A data-root migration killed part way (kill -9 of a real process) and run
// again: the new root is taken only with complete copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "data/move_record.hpp"
#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "data/root_guard.hpp"
#include "data/workspace.hpp"
#include "kill_trace.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

constexpr int kFolders = 40, kFilesPerFolder = 60, kFileBytes = 16 * 1024;
constexpr int kFiles = kFolders * kFilesPerFolder;

std::string content(int folder, int file) {
  std::string s = std::to_string(folder) + "/" + std::to_string(file) + ":";
  s.resize(kFileBytes, static_cast<char>('a' + (folder + file) % 26));
  return s;
}

size_t count_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

// Populates a root with kFolders workspaces of kFilesPerFolder files, logs
// and a state file.
void populate_big(const fs::path& root) {
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFilesPerFolder; ++i)
      write_text(root / "workspaces" / ("w" + std::to_string(f)) / "data" / (std::to_string(i) + ".txt"), content(f, i));
  for (int i = 0; i < 200; ++i) write_text(root / "logs" / ("l" + std::to_string(i)), std::string(kFileBytes, 'l'));
  write_text(root / "state.json", "{\"configVersion\":2}");
}

// Runs the move in its own process and kills it (SIGKILL) once `threshold`
// files exist anywhere below `target`; true when it was killed.
bool kill_move_at(const fs::path& target, const json& args, size_t threshold) {
  pid_t pid = test::start_invoke("set_custom_root_dir", args);
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return false;  // finished before the point
    if (count_files(target) >= threshold) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool every_file_in(const std::vector<fs::path>& roots, std::string* missing) {
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const fs::path rel = fs::path("workspaces") / ("w" + std::to_string(f)) / "data" / (std::to_string(i) + ".txt");
      bool found = false;
      for (const auto& r : roots) found = found || (fs::exists(r / rel) && read_text(r / rel) == content(f, i));
      if (!found) {
        *missing = rel.string();
        return false;
      }
    }
  return true;
}

TEST(MigrationKill, KilledMidwayAndRetriedEndsWithEveryFile) {
  struct Case {
    const char* what;
    double at;  // share of all files copied when the process is stopped
  } cases[] = {{"at 5 %", 0.05}, {"at half", 0.5}, {"workspaces copied", 1.0}};
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv home{"HOME", (dir.path() / "home").string()};
    ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
    const fs::path old_root = dir.path() / "home" / ".brivok", target = dir.path() / "new-root";
    populate_big(old_root);

    const json args = {{"path", target.string()}, {"migrate", true}};
    const bool stopped = kill_move_at(target, args, static_cast<size_t>(kFiles * c.at));
    if (c.at < 1.0) {
      EXPECT_TRUE(stopped) << c.what << ": the migration ended before it could be killed";
    }
    if (stopped) {
      // Killed before the switch: the old root is still the one in use, and
      // no item of the target carries an item's name.
      EXPECT_EQ(resolve_root_dir(), old_root) << c.what;
      for (const char* name : {"workspaces", "logs", "state.json"})
        EXPECT_FALSE(fs::exists(target / name)) << c.what << ": " << name;
      auto pre = test::invoke("preflight_migrate_root", {{"targetPath", target.string()}});
      ASSERT_TRUE(pre.ok) << pre.value.dump();
      for (const auto& e : pre.value["entries"]) EXPECT_FALSE(e["existsAtTarget"].get<bool>()) << c.what << e.dump();
      EXPECT_NE(pre.value["reason"].get<std::string>().find("不完整副本"), std::string::npos) << pre.value.dump();
    }

    auto again = test::invoke("set_custom_root_dir", args);
    ASSERT_TRUE(again.ok) << c.what << ": " << again.value.dump();
    EXPECT_EQ(again.value["currentRoot"], target.string()) << c.what;
    EXPECT_FALSE(again.value.contains("kept")) << again.value.dump();
    EXPECT_EQ(resolve_root_dir(), target) << c.what;
    ASSERT_EQ(count_files(target / "workspaces"), static_cast<size_t>(kFiles)) << c.what;
    std::string missing;
    EXPECT_TRUE(every_file_in({target}, &missing)) << c.what << ": " << missing;
    EXPECT_EQ(count_files(target / "logs"), 200u) << c.what;
    EXPECT_EQ(read_text(target / "state.json"), "{\"configVersion\":2}") << c.what;
    EXPECT_FALSE(fs::exists(old_root / "workspaces")) << c.what;
    for (const auto& e : fs::directory_iterator(target))
      EXPECT_EQ(e.path().filename().string().rfind(".brivok-migrating-", 0), std::string::npos)
          << c.what << ": left by the killed copy: " << e.path();
  }
}

// A killed copy of workspaces, the same root set without migration, a new
// workspace with data there, markers of an older version left beside it,
// then a move back and forth: every file of both workspaces survives.
TEST(MigrationKill, LeftoverMarkersNeverRemoveLiveData) {
  struct Case {
    const char* what;
    double at;
  } cases[] = {{"killed at 5 %", 0.05}, {"killed at half", 0.5}};
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv home{"HOME", (dir.path() / "home").string()};
    ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
    const fs::path def = dir.path() / "home" / ".brivok", custom = dir.path() / "custom";
    populate_big(def);
    EXPECT_TRUE(kill_move_at(custom, {{"path", custom.string()}, {"migrate", true}}, static_cast<size_t>(kFiles * c.at)))
        << c.what;

    // The same folder as the root, without migration: a fresh start there.
    auto set = set_custom_root_dir(custom.string(), false);
    ASSERT_TRUE(set.ok()) << set.error();
    for (const auto& e : fs::directory_iterator(custom))
      EXPECT_EQ(e.path().filename().string().rfind(".brivok-migrating-", 0), std::string::npos)
          << c.what << ": still there once the folder is the root: " << e.path();
    auto created = test::invoke("create_workspace", {{"id", "fresh"}, {"name", "Fresh"}, {"setCurrent", true}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    auto wrote = test::invoke("workspace_write_file",
                              {{"workspaceId", "fresh"}, {"relativePath", "data/note.txt"}, {"content", "new data"}});
    ASSERT_TRUE(wrote.ok) << wrote.value.dump();
    // What an older version's interrupted copy left: markers only.
    write_text(custom / ".brivok-migrating-workspaces", "workspaces");
    write_text(custom / ".brivok-migrating-state.json", "state.json");

    auto back = test::invoke("set_custom_root_dir", {{"path", nullptr}, {"migrate", true}});
    ASSERT_TRUE(back.ok) << c.what << ": " << back.value.dump();
    auto forth = test::invoke("set_custom_root_dir", {{"path", custom.string()}, {"migrate", true}});
    ASSERT_TRUE(forth.ok) << c.what << ": " << forth.value.dump();
    EXPECT_EQ(resolve_root_dir(), custom);

    // Nothing lost: the new workspace where it was made, the old data in the
    // root that was never emptied.
    EXPECT_EQ(read_text(custom / "workspaces" / "fresh" / "data" / "note.txt"), "new data") << c.what;
    auto listed = test::invoke("list_workspaces");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
    EXPECT_EQ(listed.value[0]["id"], "fresh");
    std::string missing;
    EXPECT_TRUE(every_file_in({def, custom}, &missing)) << c.what << ": lost " << missing;
    EXPECT_EQ(read_text(def / "state.json"), "{\"configVersion\":2}") << c.what;
    EXPECT_FALSE(fs::exists(custom / ".brivok-migrating-workspaces"));
    EXPECT_FALSE(fs::exists(custom / ".brivok-migrating-state.json"));
  }
}

TEST(MigrationKill, PreflightReportsWhatAKilledCopyLeft) {
  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").string()};
  ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
  const fs::path old_root = dir.path() / "home" / ".brivok", target = dir.path() / "t";
  write_text(old_root / "workspaces" / "w" / ".env", "A=1\n");
  write_text(old_root / "logs" / "x.log", "x");
  // A killed copy's staging folder, and a marker of an older version beside
  // a logs folder that is there in full.
  write_text(target / ".brivok-migrating-workspaces-1-00" / "w" / "half", "");
  write_text(target / ".brivok-migrating-logs", "logs");
  write_text(target / "logs" / "x.log", "x");
  auto pre = preflight_migrate_root(target.string());
  ASSERT_TRUE(pre.ok()) << pre.error();
  std::map<std::string, bool> exists;
  for (const auto& e : pre.value().entries) exists[e.name] = e.existsAtTarget;
  EXPECT_FALSE(exists["workspaces"]);
  EXPECT_TRUE(exists["logs"]);
  EXPECT_NE(pre.value().reason.find("不完整副本"), std::string::npos) << pre.value().reason;

  auto moved = set_custom_root_dir(target.string(), true);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(read_text(target / "workspaces" / "w" / ".env"), "A=1\n");
  EXPECT_FALSE(fs::exists(target / ".brivok-migrating-workspaces-1-00"));
  EXPECT_FALSE(fs::exists(target / ".brivok-migrating-logs"));
  // logs was at the target already: skipped, the old one kept and named.
  EXPECT_EQ(read_text(old_root / "logs" / "x.log"), "x");
  ASSERT_EQ(moved.value().kept.size(), 1u);
  EXPECT_EQ(moved.value().kept[0].rfind("logs: ", 0), 0u) << moved.value().kept[0];
}

}  // namespace
}  // namespace brivok

// ---- Killed at each of its writes ---------------------------------------------

namespace brivok {
namespace {

// The command driver (tests/tools/invoke) on one command, killed with SIGKILL
// as it enters its `kill_at`th change of a name (0: never), before the
// system makes it.
test::KilledRun run_killed_at(const std::string& name, const json& args, size_t kill_at) {
  const std::string tool = (fs::path(BRIVOK_BINARY_DIR) / "tests/tools/invoke").string();
  return test::run_killed_at_change({tool, name, args.dump()}, kill_at, test::KillPoints::NameChanges);
}

const char* const kItems[] = {"workspaces", "venv", "runtime", "run", "logs", "modules", "bin", "state.json", "cli.json"};

// HOME (the default root below it) and three folders elsewhere, all in
// `base`; with `own_fs`, the folders elsewhere are on a file system of their
// own (the caller is in a private mount namespace). With `overlay`, HOME
// becomes an overlay once the default root is filled (layer_home).
struct Places {
  fs::path base, def, r0, r1, r2;
  bool overlay;
  Places(const fs::path& b, bool own_fs, bool overlay_home = false)
      : base(b), def(b / "home" / ".brivok"), r0(b / "elsewhere" / "r0"), r1(b / "elsewhere" / "r1"),
        r2(b / "elsewhere" / "r2"), overlay(overlay_home) {
    fs::create_directories(b / "home");
    fs::create_directories(b / "elsewhere");
    if (own_fs && ::mount("tmpfs", (b / "elsewhere").c_str(), "tmpfs", 0, "size=16m") != 0)
      throw std::runtime_error("cannot mount a tmpfs at " + (b / "elsewhere").string());
  }
  Places(const Places&) = delete;
  ~Places() {
    if (overlay) ::umount2((base / "home").c_str(), MNT_DETACH);
    ::umount2((base / "elsewhere").c_str(), MNT_DETACH);
  }
  // With `overlay`: HOME as it stands becomes the lower layer of an overlay
  // mounted in its place, whose folders keep their names (the file system
  // will not rename them: EXDEV), as a home in a container. The layers lie
  // beside `base`.
  void layer_home() const {
    if (!overlay) return;
    const fs::path layers = base.string() + "-layers";
    fs::create_directories(layers / "upper");
    fs::create_directories(layers / "work");
    fs::rename(base / "home", layers / "lower");
    fs::create_directories(base / "home");
    if (auto failed = test::mount_overlay(layers / "lower", layers / "upper", layers / "work", base / "home");
        !failed.empty())
      throw std::runtime_error(failed);
  }
};

void populate_small(const fs::path& root) {
  write_text(root / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
  write_text(root / "workspaces" / "w1" / "data" / "notes.txt", "abc");
  write_text(root / "logs" / "frontend.log", "line\n");
  write_text(root / "cli.json", "{}");
  write_text(root / "state.json",
             "{\"configVersion\":2,\"currentWorkspaceId\":\"w1\",\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
}

json path_arg(const std::optional<fs::path>& p) { return p ? json(p->string()) : json(nullptr); }

std::optional<std::string> opt_text(const std::optional<fs::path>& p) {
  return p ? std::optional<std::string>(p->string()) : std::nullopt;
}

// A move of the data from one root to another, starting from the default
// root populated (and moved on to r0 first where the move starts there).
struct MoveCase {
  const char* what;
  bool starts_at_r0;
  fs::path Places::*from;
  fs::path Places::*to;
  bool to_default;  // the move is the way back (no path given)
  std::optional<fs::path> arg(const Places& p) const {
    return to_default ? std::nullopt : std::optional<fs::path>(p.*to);
  }
};
const MoveCase kMoves[] = {
    {"MoveToACustomRoot", false, &Places::def, &Places::r0, false},
    {"MoveBackToTheDefaultRoot", true, &Places::r0, &Places::def, true},
    {"MoveOnToAnotherCustomRoot", true, &Places::r0, &Places::r1, false},
};

// What follows a killed move, each after a workspace w2 was made in the root then in use.
enum class Then { Retry, OtherRoot, Elsewhere, Start };
const char* then_name(Then t) {
  switch (t) {
    case Then::Retry: return "ThenTheSameMove";
    case Then::OtherRoot: return "ThenAMoveToTheOtherRoot";
    case Then::Elsewhere: return "ThenAMoveToAThirdFolder";
    case Then::Start: return "ThenAFreshStart";
  }
  return "";
}
void PrintTo(Then t, std::ostream* os) { *os << then_name(t); }

// Everything that must hold once the follow-up has run: the root in use
// lists both workspaces with their data, no folder holds items of a root
// under their names unless it is a whole, current root (no stale copy a move
// would take for data), custom_root.txt shows the root set, and nothing of
// the dead run is left (no staging, removing or kept-aside name, no record,
// no temporary file).
std::string after_follow_up(const Places& p, const fs::path& want_root) {
  std::string problems;
  auto problem = [&](const std::string& text) { problems += "  " + text + "\n"; };
  if (resolve_root_dir() != want_root) problem("the root in use is " + resolve_root_dir().string());
  auto listed = list_workspaces();
  std::vector<std::string> ids;
  if (listed.ok())
    for (const auto& w : listed.value()) ids.push_back(w.id);
  if (ids != std::vector<std::string>{"w1", "w2"}) problem("the root in use does not list w1 and w2");
  for (const fs::path& f : {p.def, p.r0, p.r1, p.r2}) {
    bool any = false;
    for (const char* item : kItems) any = any || fs::exists(fs::symlink_status(f / item));
    if (!any) continue;
    const std::string state = fs::exists(f / "state.json") ? read_text(f / "state.json") : "";
    const bool whole = state.find("\"w1\"") != std::string::npos && state.find("\"w2\"") != std::string::npos &&
                       fs::exists(f / "workspaces" / "w2") &&
                       read_text(f / "workspaces" / "w1" / "data" / "notes.txt") == "abc" &&
                       read_text(f / "logs" / "frontend.log") == "line\n" && fs::exists(f / "cli.json");
    if (!whole) problem(f.string() + " holds items of a root that are not the data in use: " + state);
  }
  const auto custom = read_root_config();
  if (custom ? !fs::exists(p.def / "custom_root.txt") || read_text(p.def / "custom_root.txt") != *custom
             : fs::exists(fs::symlink_status(p.def / "custom_root.txt")))
    problem("custom_root.txt does not show the root set");
  for (auto it = fs::recursive_directory_iterator(p.base); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.find(".brivok-") != std::string::npos && name != ".brivok-root") problem("left behind: " + it->path().string());
  }
  return problems;
}

// One table of kill points: the places made ready and the move's
// arguments, the root a whole move ends in, and what is checked after a
// kill (given the root in use then).
struct KillTable {
  bool override_root;  // BRIVOK_ROOT selects r0
  bool overlay_home = false;  // HOME an overlay with the default root in its lower layer
  std::function<json(const Places&)> start;
  std::function<fs::path(const Places&)> whole_root;
  std::function<std::string(const Places&, const fs::path& in_use)> after_kill;
};

// The move of `t` killed at its `kill_at`th change of a name (0: run whole).
std::string run_point(const fs::path& base, bool own_fs, const KillTable& t, size_t kill_at, size_t* changes) {
  const Places p(base, own_fs, t.overlay_home);
  ScopedEnv home("HOME", (base / "home").string());
  ScopedEnv root("BRIVOK_ROOT", t.override_root ? p.r0.string() : std::string());  // empty: not set
  const json args = t.start(p);
  const test::KilledRun run = run_killed_at("set_custom_root_dir", args, kill_at);
  if (!run.started) return "cannot trace the command driver";
  *changes = run.counted;
  if (kill_at == 0) {
    if (!run.answered_ok || resolve_root_dir() != t.whole_root(p)) return "the whole move did not succeed";
    return "";
  }
  if (!run.killed) return "not killed (" + std::to_string(run.counted) + " changes)";
  return t.after_kill(p, resolve_root_dir());
}

// The whole table: the move is counted first (twice, so that each kill point
// is the same step every run), then killed at each of its changes of names
// in turn.
std::string kill_at_each_change(const fs::path& base, bool own_fs, const KillTable& t) {
  size_t total = 0;
  for (int round = 0; round < 2; ++round) {
    size_t n = 0;
    if (auto bad = run_point(base / ("whole" + std::to_string(round)), own_fs, t, 0, &n); !bad.empty()) return bad;
    if (round == 1 && n != total) return "the move is not the same each time";
    total = n;
  }
  if (total < 10) return "only " + std::to_string(total) + " changes counted";
  std::string problems;
  for (size_t at = 1; at <= total; ++at) {
    size_t n = 0;
    const std::string found = run_point(base / ("k" + std::to_string(at)), own_fs, t, at, &n);
    if (!found.empty()) problems += "killed at change " + std::to_string(at) + " of " + std::to_string(total) + ":\n" + found;
  }
  return problems;
}

// The table of a move and one follow-up: after the kill a workspace w2 is
// made in the root in use, then the follow-up runs.
KillTable follow_up_table(const MoveCase& mc, Then then) {
  KillTable t;
  t.override_root = false;
  t.start = [mc](const Places& p) {
    populate_small(p.def);
    p.layer_home();
    if (mc.starts_at_r0 && !set_custom_root_dir(p.r0.string(), true).ok()) throw std::runtime_error("the first move");
    return json{{"path", path_arg(mc.arg(p))}, {"migrate", true}};
  };
  t.whole_root = [mc](const Places& p) { return p.*mc.to; };
  t.after_kill = [mc, then](const Places& p, const fs::path& in_use) -> std::string {
    if (in_use != p.*mc.from && in_use != p.*mc.to) return "the root in use after the kill is " + in_use.string();
    if (auto made = create_workspace("w2", "W2", false); !made.ok()) return "create_workspace: " + made.error();
    std::optional<fs::path> dest;  // the follow-up's target (none: the default root)
    fs::path want = in_use;
    switch (then) {
      case Then::Retry: dest = mc.arg(p), want = p.*mc.to; break;
      case Then::OtherRoot:
        want = in_use == p.*mc.from ? p.*mc.to : p.*mc.from;
        if (want != p.def) dest = want;
        break;
      case Then::Elsewhere: dest = p.r2, want = p.r2; break;
      case Then::Start: break;
    }
    std::string problems;
    if (then == Then::Start) {
      settle_interrupted_moves();
    } else {
      auto moved = set_custom_root_dir(opt_text(dest), true);
      if (!moved.ok()) return "the follow-up failed: " + moved.error();
      for (const auto& k : moved.value().kept) problems += "  kept: " + k + "\n";
    }
    return problems + after_follow_up(p, want);
  };
  return t;
}

class KilledAtEachWrite : public ::testing::TestWithParam<std::tuple<int, Then>> {};

TEST_P(KilledAtEachWrite, NothingItLeftIsTakenForData) {
  if (!test::can_trace_kill_points()) GTEST_SKIP() << "system calls are followed on x86-64 only";
  const MoveCase& mc = kMoves[std::get<0>(GetParam())];
  const Then then = std::get<1>(GetParam());
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const KillTable table = follow_up_table(mc, then);
  EXPECT_EQ(test::in_child_process(base, [&](bool own_fs) { return kill_at_each_change(base, own_fs, table); }), "");
}

// The same with HOME an overlay whose lower layer holds the default root:
// its folders are copied and removed, never renamed, and a kill at any step
// leaves nothing that a later move or start takes for data.
class KilledAtEachWriteOnAnOverlayHome : public ::testing::TestWithParam<std::tuple<int, Then>> {};


TEST_P(KilledAtEachWriteOnAnOverlayHome, NothingItLeftIsTakenForData) {
  if (!test::can_trace_kill_points()) GTEST_SKIP() << "system calls are followed on x86-64 only";
  if (auto why = test::why_no_overlay()) GTEST_SKIP() << *why;
  const MoveCase& mc = kMoves[std::get<0>(GetParam())];
  const Then then = std::get<1>(GetParam());
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  KillTable table = follow_up_table(mc, then);
  table.overlay_home = true;
  EXPECT_EQ(test::in_child_process(base, [&](bool own_fs) {
              return own_fs ? kill_at_each_change(base, own_fs, table) : std::string("no private mount namespace");
            }),
            "");
}

// The moves from and to the default root.
INSTANTIATE_TEST_SUITE_P(MigrationKill, KilledAtEachWriteOnAnOverlayHome,
                         ::testing::Combine(::testing::Range(0, 2),
                                            ::testing::Values(Then::Retry, Then::OtherRoot, Then::Elsewhere, Then::Start)),
                         [](const auto& info) {
                           return std::string(kMoves[std::get<0>(info.param)].what) + then_name(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(MigrationKill, KilledAtEachWrite,
                         ::testing::Combine(::testing::Range(0, 3),
                                            ::testing::Values(Then::Retry, Then::OtherRoot, Then::Elsewhere, Then::Start)),
                         [](const auto& info) {
                           return std::string(kMoves[std::get<0>(info.param)].what) + then_name(std::get<1>(info.param));
                         });


// Everything below `dir` but the ownership record and the 4-byte probe of
// the write test (a run killed between its two steps leaves it; it is never read).
std::map<std::string, std::string> data_of(const fs::path& dir) {
  auto t = test::tree_of(dir);
  t.erase("/.brivok-root");
  std::erase_if(t, [](const auto& e) { return e.first.starts_with("/.brivok_write_test-"); });
  return t;
}

std::string leftovers_below(const fs::path& base) {
  std::string out;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.find(".brivok-") != std::string::npos && name != ".brivok-root") out += "  left behind: " + it->path().string() + "\n";
  }
  return out;
}

// With BRIVOK_ROOT selecting r0, a move to r1 copies and leaves r0 in use.
// Killed at any step, then started afresh: r0 is untouched, and r1 holds a
// whole copy exactly when root_config.json names it, else nothing.
TEST(MigrationKill, KilledWhileTheRootIsOverriddenTheRootInUseStaysWhole) {
  if (!test::can_trace_kill_points()) GTEST_SKIP() << "system calls are followed on x86-64 only";
  KillTable t;
  t.override_root = true;
  t.start = [](const Places& p) {
    populate_small(p.r0);
    return json{{"path", p.r1.string()}, {"migrate", true}};
  };
  t.whole_root = [](const Places& p) { return p.r0; };
  t.after_kill = [](const Places& p, const fs::path&) {
    settle_interrupted_moves();
    std::string problems;
    auto problem = [&](const std::string& text) { problems += "  " + text + "\n"; };
    populate_small(p.base / "ref");
    const auto whole = test::tree_of(p.base / "ref");
    if (resolve_root_dir() != p.r0) problem("the root in use is " + resolve_root_dir().string());
    if (data_of(p.r0) != whole) problem("the root in use changed");
    const auto custom = read_root_config();
    if (custom == p.r1.string()) {
      if (data_of(p.r1) != whole) problem("root_config.json names r1, which holds no whole copy");
    } else if (custom) {
      problem("root_config.json names " + *custom);
    } else if (fs::exists(p.r1) && !data_of(p.r1).empty()) {
      problem("r1 holds items though the root never changed");
    }
    if (custom ? read_text(p.def / "custom_root.txt") != *custom : fs::exists(p.def / "custom_root.txt"))
      problem("custom_root.txt does not show the root set");
    return problems + leftovers_below(p.base);
  };
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  EXPECT_EQ(test::in_child_process(base, [&](bool own_fs) { return kill_at_each_change(base, own_fs, t); }), "");
}

// ---- Records a dead run leaves ---------------------------------------------------

// A dead run's copy in a folder elsewhere, as a record names it: the folder
// `t`, set up as a custom root (its ownership record) and marked as the
// target of run "1-ab", with a workspaces copy and a staging copy.
struct DeadCopy {
  test::TempHome h;
  fs::path t = h.tmp / "disk" / "t";
  const std::string run = "1-ab";
  DeadCopy() {
    populate_small(h.def);
    fs::create_directories(t);
    record_root_ownership(t);
    EXPECT_TRUE(mark_move_target(h.def, run, t).ok());
    write_text(t / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
    write_text(t / staging_name("logs", run) / "frontend.log", "line\n");
  }
  // The record of a run that placed t/workspaces and never switched the root.
  MoveRecord record() const {
    MoveRecord rec;
    rec.run = run;
    rec.source = h.def;
    rec.target = t;
    rec.config_before = file_id(h.def / "root_config.json");
    rec.config_after = ItemId{1, 1, std::nullopt};
    rec.placed = {{"workspaces", *item_id(t / "workspaces"), false}};
    // Taken away only had the root changed: here it must stay.
    rec.retire = {{"workspaces", *item_id(h.def / "workspaces"), false}};
    return rec;
  }
  fs::path record_file() const { return h.def / (".brivok-move-" + run + ".json"); }
};

// A record or mark that cannot be read, or that root_config.json no longer
// matches, means unknown: nothing is removed, it stays, and the answer of
// every move names it.
TEST(DeadMoveRecords, UnknownRecordsRemoveNothingAndAreNamed) {
  struct Row {
    const char* what;
    std::function<fs::path(const DeadCopy&)> leave;  // answers the file to be named
  } rows[] = {
      {"a record that is no JSON",
       [](const DeadCopy& d) {
         write_text(d.record_file(), "{\"run\": \"1-ab\", ");
         return d.record_file();
       }},
      {"a link at the record's name",
       [](const DeadCopy& d) {
         fs::create_symlink(d.h.tmp / "elsewhere.json", d.record_file());
         return d.record_file();
       }},
      {"a record that names an item outside a root's layout",
       [](const DeadCopy& d) {
         auto rec = d.record();
         rec.placed[0].name = "../disk";
         EXPECT_TRUE(write_move_record(d.h.def, rec).ok());
         return d.record_file();
       }},
      {"root_config.json replaced since (neither before nor after)",
       [](const DeadCopy& d) {
         auto rec = d.record();
         rec.config_before = ItemId{1, 2, std::nullopt};
         EXPECT_TRUE(write_move_record(d.h.def, rec).ok());
         return d.record_file();
       }},
      {"a mark that is no link",
       [](const DeadCopy& d) {
         fs::remove(d.h.def / ".brivok-move-1-ab.target");
         write_text(d.h.def / ".brivok-move-1-ab.target", d.t.string());
         return d.h.def / ".brivok-move-1-ab.target";
       }},
  };
  for (const auto& row : rows) {
    DeadCopy d;
    const fs::path left = row.leave(d);
    const auto before = test::tree_of(d.t);
    auto moved = set_custom_root_dir((d.h.tmp / "r").string(), true);
    ASSERT_TRUE(moved.ok()) << row.what << ": " << moved.error();
    ASSERT_EQ(moved.value().kept.size(), 1u) << row.what;
    EXPECT_NE(moved.value().kept[0].find(left.string()), std::string::npos) << row.what << ": " << moved.value().kept[0];
    settle_interrupted_moves();  // a start does not remove it either
    EXPECT_EQ(test::tree_of(d.t), before) << row.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(left))) << row.what;
    EXPECT_EQ(read_text(d.h.tmp / "r" / "workspaces" / "w1" / "data" / "notes.txt"), "abc") << row.what;
  }
}

// The target of a dead run on a disk that is away (its folder renamed here):
// nothing is judged by a root_config.json that changes meanwhile; once the
// disk is back, its copies go.
TEST(DeadMoveRecords, ATargetOutOfReachIsSettledOnceBack) {
  DeadCopy d;
  ASSERT_TRUE(write_move_record(d.h.def, d.record()).ok());
  const fs::path away = d.h.tmp / "disk-away";
  fs::rename(d.h.tmp / "disk", away);
  settle_interrupted_moves();
  ASSERT_TRUE(fs::exists(d.record_file()));
  EXPECT_NE(read_text(d.record_file()).find("\"decided\": \"undo\""), std::string::npos) << read_text(d.record_file());

  // The root changes meanwhile.
  auto moved = set_custom_root_dir((d.h.tmp / "r").string(), true);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(moved.value().kept.empty());
  EXPECT_TRUE(fs::exists(d.h.def / "workspaces") == false);  // the live move's clean-up ran

  fs::rename(away, d.h.tmp / "disk");
  settle_interrupted_moves();
  EXPECT_FALSE(fs::exists(d.record_file()));
  EXPECT_TRUE(data_of(d.t).empty()) << test::tree_of(d.t).size();
  EXPECT_EQ(read_text(d.h.tmp / "r" / "workspaces" / "w1" / "data" / "notes.txt"), "abc");
}

// The preflight counts what a dead run left at the target as not there: the
// move clears it and copies the data in use.
TEST(DeadMoveRecords, PreflightAndMoveDoNotCountADeadRunsCopy) {
  DeadCopy d;
  ASSERT_TRUE(write_move_record(d.h.def, d.record()).ok());
  auto pre = preflight_migrate_root(d.t.string());
  ASSERT_TRUE(pre.ok()) << pre.error();
  for (const auto& e : pre.value().entries) EXPECT_FALSE(e.existsAtTarget) << e.name;
  EXPECT_TRUE(pre.value().canMigrate);
  EXPECT_EQ(pre.value().reason.rfind("可以迁移", 0), 0u) << pre.value().reason;
  EXPECT_NE(pre.value().reason.find("不会当作已有数据"), std::string::npos) << pre.value().reason;

  auto moved = set_custom_root_dir(d.t.string(), true);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(moved.value().kept.empty());
  EXPECT_EQ(read_text(d.t / "workspaces" / "w1" / "data" / "notes.txt"), "abc");
  EXPECT_FALSE(fs::exists(d.record_file()));
  EXPECT_EQ(leftovers_below(d.h.tmp), "");
}

}  // namespace
}  // namespace brivok
