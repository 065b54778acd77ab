// The data root kept safe: moves to a disk that is too small, folders that
// must not be a root (the system's, one holding the user's own state.json),
// factory reset and cleanup on a root that holds the user's own folders, the
// move's write test, linked top-level files, several processes on one root
// (also while a move switches it), and a second instance without
// XDG_RUNTIME_DIR. Cases that need a small filesystem or their own /run run
// in a private mount namespace (unshare --mount, with a user namespace for a
// user other than root) in a child process, which re-runs this test binary
// for the part inside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <vector>
#include <set>
#include <thread>

#include "backend/launch.hpp"
#include "data/maintenance.hpp"
#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "data/root_guard.hpp"
#include "data/state.hpp"
#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "platform/single_instance.hpp"
#include "test_util.hpp"

extern char** environ;

namespace brivok {
namespace {

using test::read_text;
using test::tree_of;
using test::ScopedEnv;
using test::TempDir;
using test::TempRoot;
using test::write_text;

using Home = test::TempHome;

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs `script` with sh in a private mount namespace; $0 is this test binary.
// Answers the exit status, or -1 when no namespace can be made here.
int run_in_mount_namespace(const std::string& script, const fs::path& log) {
  const std::string exe = self_exe();
  // A user other than root maps itself to root of a user namespace of its own to mount there.
  std::vector<const char*> argv = {"unshare"};
  if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"--mount", "--propagation", "private", "sh", "-c", script.c_str(), exe.c_str(), nullptr});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "unshare", &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Whether this machine lets the tests mount in a namespace of their own.
bool namespaces_usable(const fs::path& scratch) {
  fs::create_directories(scratch / "probe");
  std::string script = "mount -t tmpfs -o size=64k tmpfs '" + (scratch / "probe").string() + "'";
  return run_in_mount_namespace(script, scratch / "probe.log") == 0;
}

std::string inner(const std::string& test) {
  return "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter='DISABLED_InNamespace." + test + "'";
}

// ---- A disk that is too small ----------------------------------------------------

// Fills a root with a workspace of `ws_kib` and a venv of `venv_kib`.
void populate_sized(const fs::path& root, size_t ws_kib, size_t venv_kib) {
  for (size_t i = 0; i * 64 < ws_kib; ++i)
    write_text(root / "workspaces" / "w1" / "data" / ("f" + std::to_string(i)), std::string(64 * 1024, 'w'));
  write_text(root / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
  for (size_t i = 0; i * 64 < venv_kib; ++i)
    write_text(root / "venv" / "lib" / ("m" + std::to_string(i) + ".py"), std::string(64 * 1024, 'v'));
  write_text(root / "logs" / "frontend.log", "line\n");
  write_text(root / "state.json", "{\"configVersion\":2,\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
}

// Inside the namespace: BRIVOK_NS_TARGET is on a 1 MiB tmpfs. The move is
// refused with the item named, and nothing it wrote stays on that disk.
TEST(DISABLED_InNamespace, MoveToFullDisk) {
  const fs::path target = std::getenv("BRIVOK_NS_TARGET");
  const fs::path disk = std::getenv("BRIVOK_NS_DISK");
  const std::string want = std::getenv("BRIVOK_NS_WANT");
  const auto before = tree_of(disk);
  auto r = test::invoke("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  ASSERT_FALSE(r.ok) << r.value.dump();
  const std::string text = r.value.get<std::string>();
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_EQ(tree_of(disk), before) << "the small disk as it was";
  EXPECT_EQ(resolve_root_dir(), default_root_dir());
}

TEST(RootSafety, MoveToADiskTooSmallKeepsTheOldRoot) {
  struct Case {
    const char* what;
    size_t ws_kib, venv_kib;
    const char* want;  // in the error text
    const char* below;  // the target, below the small disk's folder
  } cases[] = {
      {"workspaces does not fit", 3072, 0, "关键目录 workspaces 复制失败", "root"},
      {"venv does not fit", 128, 3072, "venv 复制失败", "root"},
      {"venv does not fit, a new folder chain", 128, 3072, "venv 复制失败", "a/b/root"},
      {"venv does not fit, the disk's own folder", 128, 3072, "venv 复制失败", ""},
  };
  for (const auto& c : cases) {
    Home h;
    if (!namespaces_usable(h.tmp)) GTEST_SKIP() << "no private mount namespace here";
    populate_sized(h.def, c.ws_kib, c.venv_kib);
    const auto home_before = tree_of(h.def.parent_path());
    const fs::path small = h.tmp / "small";
    fs::create_directories(small);
    ScopedEnv target("BRIVOK_NS_TARGET", (*c.below ? small / c.below : small).string());
    ScopedEnv disk("BRIVOK_NS_DISK", small.string());
    ScopedEnv want("BRIVOK_NS_WANT", c.want);
    const std::string script = "mount -t tmpfs -o size=1m tmpfs '" + small.string() + "' && " + inner("MoveToFullDisk");
    int rc = run_in_mount_namespace(script, h.tmp / "inner.log");
    EXPECT_EQ(rc, 0) << c.what << ":\n" << read_text(h.tmp / "inner.log");
    // The old root stays in use, whole.
    EXPECT_EQ(resolve_root_dir(), h.def) << c.what;
    EXPECT_FALSE(fs::exists(h.def / "root_config.json")) << c.what;
    EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / ".env"), "API_PORT=18950\n") << c.what;
    EXPECT_TRUE(fs::exists(h.def / "venv" / "lib" / "m0.py") || c.venv_kib == 0) << c.what;
    EXPECT_EQ(tree_of(h.def.parent_path()), home_before) << c.what;
    auto list = list_workspaces();
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list.value().size(), 1u) << c.what;
  }
}

// A target that cannot be made (through a loop of links, a chain of links
// longer than the system follows, a plain file on the way) answers why and
// leaves the home folder and the target's folder as they were: no default
// root, no record, no folder.
TEST(RootSafety, TargetsThatCannotBeMadeLeaveNothing) {
  const struct {
    const char* what;
    std::function<void(const fs::path& place)> prepare;
    const char* target;  // below the place
    int error;
  } cases[] = {
      {"a loop of links",
       [](const fs::path& d) {
         fs::create_symlink(d / "l2", d / "l1");
         fs::create_symlink(d / "l1", d / "l2");
       },
       "l1/data", ELOOP},
      {"a chain of 41 links",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         for (int i = 0; i < 41; ++i)
           fs::create_symlink(i == 40 ? d / "real" : d / ("c" + std::to_string(i + 1)), d / ("c" + std::to_string(i)));
       },
       "c0/data", ELOOP},
      {"a plain file on the way",
       [](const fs::path& d) { write_text(d / "file", "mine"); },
       "file/data/root", ENOTDIR},
  };
  for (const auto& c : cases) {
    for (bool with_root : {false, true}) {
      for (bool migrate : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (with_root ? ", a root in use" : ", a new home") +
                     (migrate ? ", migrate" : ""));
        Home h;
        fs::create_directories(h.def.parent_path());
        if (with_root) write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
        const fs::path place = h.tmp / "place";
        fs::create_directories(place);
        c.prepare(place);
        const auto home_before = tree_of(h.def.parent_path());
        const auto place_before = tree_of(place);
        auto r = test::invoke("set_custom_root_dir", {{"path", (place / c.target).string()}, {"migrate", migrate}});
        ASSERT_FALSE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value, "无法创建目标目录: " + platform::errno_text(c.error));
        EXPECT_EQ(tree_of(h.def.parent_path()), home_before);
        EXPECT_EQ(tree_of(place), place_before);
      }
    }
  }
}

// Inside the namespace: BRIVOK_NS_TARGET is a read-only filesystem, where
// even root makes no file.
TEST(DISABLED_InNamespace, UnwritableTarget) {
  const std::string target = std::getenv("BRIVOK_NS_TARGET");
  auto r = test::invoke("set_custom_root_dir", {{"path", target}, {"migrate", false}});
  ASSERT_FALSE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.get<std::string>(), "目标目录无写入权限: " + platform::errno_text(EROFS));
  EXPECT_FALSE(fs::exists(default_root_dir() / "root_config.json"));
}

TEST(RootSafety, UnwritableTargetChangesNothing) {
  Home h;
  if (!namespaces_usable(h.tmp)) GTEST_SKIP() << "no private mount namespace here";
  const fs::path ro = h.tmp / "ro";
  fs::create_directories(ro);
  ScopedEnv target("BRIVOK_NS_TARGET", ro.string());
  const std::string script = "mount -t tmpfs -o ro,size=64k tmpfs '" + ro.string() + "' && " + inner("UnwritableTarget");
  EXPECT_EQ(run_in_mount_namespace(script, h.tmp / "inner.log"), 0) << read_text(h.tmp / "inner.log");
  EXPECT_EQ(resolve_root_dir(), h.def);
}

// An item kept in part (a FIFO in a workspace) is named in the answer, its old
// folder is kept aside in full, and a move back takes the copy in use.
TEST(RootSafety, ItemKeptInPartIsNamedAndNeverPreferredOnTheWayBack) {
  Home h;
  write_text(h.def / "workspaces" / "w1" / "data" / "notes.txt", "v1");
  ASSERT_EQ(::mkfifo((h.def / "workspaces" / "w1" / "pipe").c_str(), 0600), 0);
  write_text(h.def / "state.json", "{\"configVersion\":2}");
  const fs::path target = h.tmp / "t";
  auto moved = test::invoke("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  ASSERT_TRUE(moved.value.contains("kept")) << moved.value.dump();
  ASSERT_EQ(moved.value["kept"].size(), 1u);
  const std::string note = moved.value["kept"][0].get<std::string>();
  EXPECT_EQ(note.rfind("workspaces: 1 个条目无法复制", 0), 0u) << note;
  EXPECT_NE(note.find("FIFO"), std::string::npos) << note;
  EXPECT_FALSE(fs::exists(h.def / "workspaces"));  // set aside, not in the way
  bool aside = false;
  for (const auto& e : fs::directory_iterator(h.def))
    if (e.path().filename().string().rfind("workspaces.brivok-kept-", 0) == 0) {
      aside = true;
      EXPECT_EQ(read_text(e.path() / "w1" / "data" / "notes.txt"), "v1");
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(e.path() / "w1" / "pipe")));
      EXPECT_NE(note.find(e.path().string()), std::string::npos) << note;
    }
  EXPECT_TRUE(aside);

  // Work goes on in the new root; the move back takes that.
  write_text(target / "workspaces" / "w1" / "data" / "notes.txt", "v2");
  auto back = test::invoke("set_custom_root_dir", {{"path", nullptr}, {"migrate", true}});
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / "data" / "notes.txt"), "v2");
  EXPECT_EQ(resolve_root_dir(), h.def);
}

// ---- Folders that must not be a root ---------------------------------------------

TEST(RootSafety, RefusedRootsChangeNothing) {
  Home h;
  fs::create_directories(h.def.parent_path());
  write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
  fs::create_directory_symlink(h.def.parent_path(), h.tmp / "link-to-home");
  const std::string home = h.def.parent_path().string();
  const std::string cases[] = {"/",
                               "//",
                               home,
                               home + "/",
                               home + "/.",
                               home + "/sub/..",
                               h.tmp.string(),  // above the home folder
                               (h.tmp / "link-to-home").string(),
                               "/usr",
                               "/etc/",
                               "/var",
                               "/tmp"};
  for (const auto& path : cases) {
    for (bool migrate : {true, false}) {
      auto r = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", migrate}});
      ASSERT_FALSE(r.ok) << path << ": " << r.value.dump();
      EXPECT_EQ(r.value.get<std::string>().rfind("不能使用根目录、用户主目录及其上级目录或系统目录作为数据目录: ", 0), 0u)
          << path << ": " << r.value.dump();
    }
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", path}});
    ASSERT_TRUE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value["canMigrate"], false) << path;
    EXPECT_FALSE(fs::exists(h.def / "root_config.json")) << path;
    EXPECT_FALSE(fs::exists(fs::path(path) / ".brivok-root")) << path;
  }
  // A NUL would cut the path short in every system call: "<home>/x\0/.." reaches the home folder.
  // Such paths are refused as arguments (the path door), before any check.
  for (const std::string& path : {home + "/x" + std::string(1, '\0') + "/..", home + "/brivok" + std::string(1, '\0')}) {
    auto r = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", true}});
    ASSERT_FALSE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `path` for command `set_custom_root_dir`: invalid value", 0), 0u)
        << r.value.dump();
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", path}});
    ASSERT_FALSE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value.get<std::string>().rfind("invalid args `targetPath` for command `preflight_migrate_root`: ", 0), 0u)
        << pre.value.dump();
    EXPECT_FALSE(fs::exists(h.def / "root_config.json"));
  }
  EXPECT_EQ(resolve_root_dir(), h.def);
  EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / ".env"), "A=1\n");
  // A folder below the home folder is fine.
  auto ok = test::invoke("set_custom_root_dir", {{"path", home + "/brivok-data"}, {"migrate", true}});
  EXPECT_TRUE(ok.ok) << ok.value.dump();
}

// The system's folders and everything inside them are no root, whatever the
// home folder is (root's own /root included); below the home folder, and the
// user's own folders elsewhere, are fine.
TEST(RootSafety, SystemFoldersAreNoRootHomeAndOwnFoldersAre) {
  Home h;
  write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
  write_text(h.def / "state.json", "{\"configVersion\":1}");
  const fs::path home = h.def.parent_path();
  fs::create_directory_symlink("/usr/lib", home / "link-to-usr-lib");
  const std::string refused[] = {"/usr/local/bin",         "/lib/x86_64-linux-gnu", "/var/cache",
                                 "/dev/shm",               "/usr/lib/python3",      "/usr/lib/python3/brivok-new",
                                 "/etc/brivok",            "/sys/kernel",           "/var/tmp",
                                 "/run/user",              "/proc/self/cwd",        (home / "link-to-usr-lib").string()};
  for (const auto& path : refused) {
    for (bool migrate : {true, false}) {
      auto r = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", migrate}});
      ASSERT_FALSE(r.ok) << path << ": " << r.value.dump();
      EXPECT_EQ(r.value.get<std::string>().rfind("不能使用根目录、用户主目录及其上级目录或系统目录作为数据目录: ", 0), 0u)
          << path << ": " << r.value.dump();
    }
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", path}});
    ASSERT_TRUE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value["canMigrate"], false) << path;
    EXPECT_EQ(pre.value["reason"].get<std::string>().rfind("不能使用根目录", 0), 0u) << path << ": " << pre.value.dump();
  }
  EXPECT_FALSE(fs::exists("/etc/brivok"));
  EXPECT_FALSE(fs::exists("/usr/lib/python3/brivok-new"));
  EXPECT_FALSE(fs::exists(h.def / "root_config.json"));

  // A home folder that lies inside a system folder: below it is the user's.
  std::string tmpl = "/var/tmp/brivok-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path var_home = tmpl;
  {
    ScopedEnv other_home("HOME", var_home.string());
    EXPECT_FALSE(refused_root_text(var_home / "brivok-data")) << var_home;
    EXPECT_TRUE(refused_root_text(var_home.parent_path() / "brivok-other"));
    EXPECT_TRUE(refused_root_text(var_home));
  }
  fs::remove_all(var_home);
  // Root's own home folder (/root, as in CI): the same rule.
  {
    ScopedEnv root_home("HOME", "/root");
    for (const char* p : {"/", "/root", "/usr/local/bin", "/var/cache", "/dev/shm"})
      EXPECT_TRUE(refused_root_text(p)) << p;
    for (const char* p : {"/root/brivok-data", "/root/a/b", "/data/brivok", "/srv/brivok", "/mnt/disk/brivok"})
      EXPECT_FALSE(refused_root_text(p)) << p;
  }

  // Below the home folder, and a folder of the user's outside it.
  fs::create_directories(h.tmp / "mine");
  for (const fs::path& target : {home / "brivok-data", h.tmp / "mine" / "brivok"}) {
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", target.string()}});
    ASSERT_TRUE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value["canMigrate"], true) << target << ": " << pre.value.dump();
    auto moved = test::invoke("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
    ASSERT_TRUE(moved.ok) << target << ": " << moved.value.dump();
    EXPECT_EQ(read_text(target / "workspaces" / "w1" / ".env"), "A=1\n");
    auto back = test::invoke("set_custom_root_dir", {{"path", nullptr}, {"migrate", true}});
    ASSERT_TRUE(back.ok) << back.value.dump();
  }
}

// A folder that already holds a state.json that is not the program's is no
// root: preflight and move say why and change nothing. One of the program's
// (an earlier root) is taken as a root, its items kept.
TEST(RootSafety, AFolderHoldingTheUsersOwnStateJsonIsNoRoot) {
  const struct {
    const char* state;
    bool program;
  } cases[] = {
      {"{\"theme\": \"dark\", \"windows\": [1, 2]}", false},
      {"{}", false},
      {"not json at all", false},
      {"{\"configVersion\": \"3\"}", false},
      {"{\"configVersion\": 1, \"currentWorkspaceId\": \"old\", \"workspaces\": [{\"id\": \"old\", \"name\": \"O\"}]}", true},
  };
  for (const auto& c : cases) {
    Home h;
    write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
    write_text(h.def / "state.json", "{\"configVersion\":1,\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
    const fs::path chosen = h.tmp / "chosen";
    write_text(chosen / "state.json", c.state);
    write_text(chosen / "bin" / "tool", "#!/bin/sh\n");
    write_text(chosen / "data" / "photos.db", "mine");
    write_text(chosen / "logs" / "my.log", "mine");
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", chosen.string()}});
    ASSERT_TRUE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value["canMigrate"], c.program) << c.state << ": " << pre.value.dump();
    for (bool migrate : {true, false}) {
      auto set = test::invoke("set_custom_root_dir", {{"path", chosen.string()}, {"migrate", migrate}});
      if (c.program) {
        EXPECT_TRUE(set.ok) << c.state << ": " << set.value.dump();
        continue;
      }
      ASSERT_FALSE(set.ok) << c.state;
      EXPECT_EQ(set.value.get<std::string>(),
                "目标目录中已有不属于本程序的 state.json，不能作为数据目录（请选择空目录或本程序的数据目录）: " +
                    chosen.string());
      EXPECT_EQ(pre.value["reason"], set.value) << c.state;
    }
    EXPECT_EQ(read_text(chosen / "state.json"), c.state);
    if (c.program) continue;
    EXPECT_EQ(resolve_root_dir(), h.def) << c.state;
    EXPECT_FALSE(fs::exists(h.def / "root_config.json")) << c.state;
    for (const char* name : {".brivok-root", "workspaces"}) EXPECT_FALSE(fs::exists(chosen / name)) << name;
    EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / ".env"), "A=1\n");
  }
}

// Launch steps with nothing but --clean-env to run.
struct CleanEnvOnly : LaunchHost {
  Status create_tray() override { return err("not reached"); }
  Result<bool> autostart_is_enabled() override { return false; }
  Status autostart_enable() override { return ok_status(); }
  void emit(const std::string&, const std::string&) override {}
  void hide_main() override {}
  void write_crash_log(const std::string&) override {}
};

std::string clean_env_line() {
  CleanEnvOnly host;
  testing::internal::CaptureStderr();
  auto out = run_launch_sequence(host, {"brivok", "--clean-env", "venv", "runtime"}, "1.26.8");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.exit_code, std::optional<int>(0));
  return line;
}

// Cleanup (and --clean-env) leave venv and runtime that the root's record
// names as the user's. A root an older version accepted over the user's own
// state.json cannot be told apart: reset and cleanup remove nothing there.
TEST(RootSafety, ResetAndCleanupLeaveTheUsersOwnItems) {
  {
    Home h;
    write_text(h.def / "state.json", "{\"configVersion\":1}");
    const fs::path chosen = h.tmp / "chosen";
    write_text(chosen / "venv" / "bin" / "python", "the user's own venv");
    write_text(chosen / "runtime" / "r", "the user's own runtime");
    auto set = test::invoke("set_custom_root_dir", {{"path", chosen.string()}, {"migrate", true}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    auto res = cleanup_old_environment(true, true);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res.value(), "无需清理 (未删除不属于本程序的: venv, runtime)");
    EXPECT_EQ(clean_env_line(), "Clean env: 无需清理 (未删除不属于本程序的: venv, runtime)\n");
    EXPECT_EQ(read_text(chosen / "venv" / "bin" / "python"), "the user's own venv");
    EXPECT_EQ(read_text(chosen / "runtime" / "r"), "the user's own runtime");
  }
  {
    Home h;
    const fs::path legacy = h.tmp / "legacy";
    const char* items[] = {"state.json", "bin/tool", "data/d", "logs/l", "venv/v", "runtime/r"};
    for (const char* p : items) write_text(legacy / p, std::string("mine: ") + p);
    write_text(h.def / "root_config.json", json{{"custom_root", legacy.string()}}.dump());
    ASSERT_EQ(resolve_root_dir(), legacy);
    const std::string why = "数据目录 " + legacy.string() + " 中的 state.json 不属于本程序，无法分辨其中哪些文件属于本程序";
    auto reset = factory_reset(0);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), "出厂重置未执行：" + why);
    auto clean = cleanup_old_environment(true, true);
    ASSERT_FALSE(clean.ok());
    EXPECT_EQ(clean.error(), "清理未执行：" + why);
    EXPECT_EQ(clean_env_line(), "Clean env failed: 清理未执行：" + why + "\n");
    for (const char* p : items) EXPECT_EQ(read_text(legacy / p), std::string("mine: ") + p) << p;
  }
}

// The move's write test makes a file of its own: a link or FIFO left under
// the fixed name of older versions is neither written through nor waited on.
TEST(RootSafety, WriteTestNeverFollowsALinkOrWaitsOnAFifo) {
  for (const char* kind : {"link", "fifo"}) {
    Home h;
    const fs::path bashrc = h.def.parent_path() / ".bashrc";
    write_text(bashrc, "export PATH\n");
    const fs::path target = h.tmp / "target";
    fs::create_directories(target);
    const fs::path old_name = target / ".brivok_write_test";
    if (std::string(kind) == "link") fs::create_symlink(bashrc, old_name);
    else ASSERT_EQ(::mkfifo(old_name.c_str(), 0600), 0);

    auto done = std::make_shared<std::promise<Result<RootDirInfo>>>();
    auto fut = done->get_future();
    std::thread([done, target] { done->set_value(set_custom_root_dir(target.string(), false)); }).detach();
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the write test waits on a FIFO";
      int fd = ::open(old_name.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
      fut.wait();
      if (fd >= 0) ::close(fd);
      continue;
    }
    auto r = fut.get();
    EXPECT_TRUE(r.ok()) << kind << ": " << r.error();
    EXPECT_EQ(read_text(bashrc), "export PATH\n") << kind;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".brivok-root", ".brivok_write_test"})) << kind;
    struct stat st {};
    EXPECT_TRUE(::lstat(old_name.c_str(), &st) == 0 &&
                (std::string(kind) == "link" ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode)))
        << kind << " left as it was";
  }
}

// state.json and cli.json reached through links are copied by content; a
// root_config.json or custom_root.txt that is a link keeps it, and the file
// it leads to is written.
TEST(RootSafety, MovesFollowLinkedTopLevelFiles) {
  Home h;
  const fs::path dot = h.tmp / "dotfiles";
  const std::string state = "{\"configVersion\":1,\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}";
  write_text(dot / "state.json", state);
  write_text(dot / "cli.json", "{\"registered\":false}");
  write_text(dot / "root_config.json", "{\"custom_root\":null}");
  write_text(dot / "custom_root.txt", "");
  write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
  for (const char* name : {"state.json", "cli.json", "root_config.json", "custom_root.txt"})
    fs::create_symlink(dot / name, h.def / name);
  const fs::path target = h.tmp / "target";

  auto pre = test::invoke("preflight_migrate_root", {{"targetPath", target.string()}});
  ASSERT_TRUE(pre.ok) << pre.value.dump();
  EXPECT_EQ(pre.value["reason"], "可以迁移") << pre.value.dump();
  auto moved = test::invoke("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(resolve_root_dir(), target);
  for (const auto& [name, content] : {std::pair<const char*, std::string>{"state.json", state},
                                      {"cli.json", "{\"registered\":false}"}}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / name))) << name;
    EXPECT_EQ(read_text(target / name), content) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.def / name))) << name;  // the old root's link is gone
    EXPECT_EQ(read_text(dot / name), content) << name;                   // what it led to stays
  }
  for (const char* name : {"root_config.json", "custom_root.txt"})
    EXPECT_TRUE(fs::is_symlink(h.def / name)) << name;
  EXPECT_EQ(read_text(dot / "root_config.json"), "{\n  \"custom_root\": " + json(target.string()).dump() + "\n}");
  EXPECT_EQ(read_text(dot / "custom_root.txt"), target.string());
}

TEST(RootSafety, FactoryResetLeavesTheUsersOwnFolders) {
  Home h;
  // A folder the user chose that already holds their own bin, data and logs.
  const fs::path chosen = h.tmp / "chosen";
  write_text(chosen / "bin" / "tool", "#!/bin/sh\n");
  write_text(chosen / "data" / "photos.db", "mine");
  write_text(chosen / "logs" / "my.log", "mine");
  write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
  write_text(h.def / "venv" / "bin" / "python3", "");
  write_text(h.def / "state.json", "{\"configVersion\":2}");
  auto set = test::invoke("set_custom_root_dir", {{"path", chosen.string()}, {"migrate", true}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(resolve_root_dir(), chosen);
  EXPECT_TRUE(fs::exists(chosen / "workspaces" / "w1" / ".env"));

  auto res = factory_reset(0);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "已清理: workspaces, venv, state.json (未删除不属于本程序的: logs, bin, data)");
  EXPECT_EQ(read_text(chosen / "bin" / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(read_text(chosen / "data" / "photos.db"), "mine");
  EXPECT_EQ(read_text(chosen / "logs" / "my.log"), "mine");
  EXPECT_FALSE(fs::exists(chosen / "workspaces"));
  EXPECT_FALSE(fs::exists(chosen / "state.json"));

  // A move away takes only the program's items along.
  write_text(chosen / "workspaces" / "w2" / ".env", "B=1\n");
  auto away = test::invoke("set_custom_root_dir", {{"path", (h.tmp / "next").string()}, {"migrate", true}});
  ASSERT_TRUE(away.ok) << away.value.dump();
  EXPECT_TRUE(fs::exists(h.tmp / "next" / "workspaces" / "w2" / ".env"));
  EXPECT_FALSE(fs::exists(h.tmp / "next" / "bin"));
  EXPECT_FALSE(fs::exists(h.tmp / "next" / "logs"));
  EXPECT_EQ(read_text(chosen / "logs" / "my.log"), "mine");
}

// A stored custom root that holds a NUL names no folder: the system would
// take the home folder for "<home>\0/x". The default root is used instead,
// and a factory reset works there.
TEST(RootSafety, StoredRootWithNulIsNotAccessible) {
  Home h;
  const fs::path home = h.def.parent_path();
  write_text(home / "data" / "mine.txt", "mine");
  write_text(h.def / "root_config.json",
             json{{"custom_root", home.string() + std::string(1, '\0') + "/x"}}.dump());
  EXPECT_EQ(resolve_root_dir(), h.def);
  auto res = factory_reset(0);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(read_text(home / "data" / "mine.txt"), "mine");
}

TEST(RootSafety, FactoryResetRefusesAHomeFolderRootWithoutRecord) {
  Home h;
  const fs::path home = h.def.parent_path();
  // A root an older version accepted: the home folder itself.
  write_text(home / "bin" / "tool", "x");
  write_text(home / "data" / "d", "x");
  write_text(home / "logs" / "l", "x");
  write_text(home / "state.json", "{}");
  ScopedEnv root("BRIVOK_ROOT", home.string());
  auto res = factory_reset(0);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("出厂重置未执行"), std::string::npos) << res.error();
  for (const char* p : {"bin/tool", "data/d", "logs/l", "state.json"}) EXPECT_TRUE(fs::exists(home / p)) << p;
}

// ---- Several processes on one root --------------------------------------------------

TEST(RootSafety, ConcurrentProcessesLoseNoUpdate) {
  TempRoot root;
  ASSERT_TRUE(create_workspace("shared", "Shared", true).ok());
  constexpr int kEach = 30;
  std::vector<pid_t> pids;
  for (int i = 0; i < kEach; ++i) {
    pids.push_back(test::start_invoke("create_workspace",
                                {{"id", "ws" + std::to_string(i)}, {"name", "W" + std::to_string(i)}, {"setCurrent", false}}));
    pids.push_back(test::start_invoke(
        "workspace_update_env",
        {{"workspaceId", "shared"}, {"entries", {{{"key", "KEY_" + std::to_string(i)}, {"value", std::to_string(i)}}}}}));
    pids.push_back(test::start_invoke("set_auto_update", {{"enabled", i % 2 == 0}}));
  }
  int failed = 0;
  for (pid_t p : pids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0);
  std::set<std::string> ids;
  for (const auto& w : read_app_state().workspaces) ids.insert(w.id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kEach + 1));
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ids.count("ws" + std::to_string(i))) << i;
  const std::string env = read_text(resolve_workspace_dir("shared") / ".env");
  for (int i = 0; i < kEach; ++i)
    EXPECT_NE(env.find("KEY_" + std::to_string(i) + "=" + std::to_string(i) + "\n"), std::string::npos) << i;
}

// Workspaces created by other processes while a move switches the root all
// land in the root in use after it: the state lock is taken on the root in
// use, not on one resolved before the switch.
TEST(RootSafety, WorkspacesCreatedDuringAMoveLandInTheRootInUse) {
  Home h;
  write_text(h.def / "state.json", "{\"configVersion\":1,\"currentWorkspaceId\":\"w0\",\"workspaces\":[{\"id\":\"w0\",\"name\":\"W0\"}]}");
  ASSERT_TRUE(scaffold_workspace(h.def / "workspaces" / "w0").ok());
  // Enough to copy that the first creations start while the copy runs.
  const std::string block(2 << 20, 'v');
  for (int i = 0; i < 48; ++i) write_text(h.def / "venv" / "lib" / ("m" + std::to_string(i) + ".so"), block);
  const fs::path target = h.tmp / "target";

  auto wait_for = [](const char* what, const std::function<bool()>& cond) {
    for (int i = 0; i < 60000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(cond()) << "never: " << what;
  };
  const pid_t mover = test::start_invoke("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  std::vector<pid_t> creators;
  auto start_creators = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      creators.push_back(test::start_invoke(
          "create_workspace", {{"id", "ws" + std::to_string(i)}, {"name", "W" + std::to_string(i)}, {"setCurrent", false}}));
  };
  // While the move copies, and so holds the old root's lock.
  wait_for("the copy", [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target, ec))
      if (e.path().filename().string().rfind(".brivok-migrating-", 0) == 0) return true;
    return fs::exists(target / "workspaces");
  });
  start_creators(0, 10);
  // Once the new root is in use (the first ones may still wait for the old
  // root's lock).
  wait_for("the switch", [&] { return read_root_config() == std::optional<std::string>(target.string()); });
  start_creators(10, 20);

  int failed = 0;
  for (pid_t p : creators) {
    int st = 0;
    ::waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
  }
  int st = 0;
  ::waitpid(mover, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the move failed";
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(resolve_root_dir(), target);
  std::set<std::string> ids;
  for (const auto& w : read_app_state().workspaces) ids.insert(w.id);
  EXPECT_EQ(ids.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "ws" + std::to_string(i);
    EXPECT_TRUE(ids.count(id)) << id;
    EXPECT_TRUE(fs::exists(target / "workspaces" / id / ".env")) << id;
  }
  // Nothing made in the old root after it was cleared (it would stand in the
  // way of a move back).
  EXPECT_FALSE(fs::exists(h.def / "workspaces"));
  EXPECT_FALSE(fs::exists(h.def / "state.json"));
}

// ---- A second instance without XDG_RUNTIME_DIR -------------------------------------

// Inside the namespace: /run is a private tmpfs holding /run/user/<uid>.
TEST(DISABLED_InNamespace, SecondInstanceWithoutXdgRuntimeDir) {
  const std::string app = "brivok.test.instance";
  const fs::path session = "/run/user/" + std::to_string(::getuid());
  ::setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
  auto dir1 = platform::runtime_dir(app);
  ASSERT_TRUE(dir1);
  EXPECT_EQ(*dir1, session);
  auto first = platform::SingleInstance::acquire(app, dir1, {"/", {}});
  ASSERT_EQ(first.role(), platform::SingleInstance::Role::Primary);
  ASSERT_GE(first.listen_fd(), 0);
  std::thread answer([&] {
    for (int i = 0; i < 100; ++i) {
      if (first.accept_one()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // A launch from a shell without the variable finds the running instance.
  ::unsetenv("XDG_RUNTIME_DIR");
  auto dir2 = platform::runtime_dir(app);
  ASSERT_TRUE(dir2);
  EXPECT_EQ(*dir2, session);
  auto second = platform::SingleInstance::acquire(app, dir2, {"/work", {"--background"}});
  EXPECT_EQ(second.role(), platform::SingleInstance::Role::Handed);
  answer.join();
}

TEST(RootSafety, SecondInstanceWithoutXdgRuntimeDirHandsOver) {
  TempDir scratch;
  if (!namespaces_usable(scratch.path())) GTEST_SKIP() << "no private mount namespace here";
  // The user's id inside the namespace: a user namespace maps a user other than root to 0.
  const std::string script = "mount -t tmpfs -o size=1m,mode=755 tmpfs /run && mkdir -p -m 700 /run/user/$(id -u) && " +
                             inner("SecondInstanceWithoutXdgRuntimeDir");
  int rc = run_in_mount_namespace(script, scratch.path() / "inner.log");
  EXPECT_EQ(rc, 0) << read_text(scratch.path() / "inner.log");
}

TEST(RootSafety, WithoutAnyRuntimeFolderTheFallbackIsShared) {
  ScopedEnv no_xdg("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", "/nonexistent-tmp");
  auto a = platform::runtime_dir("brivok.test.fallback");
  ASSERT_TRUE(a);
  ScopedEnv other_tmpdir("TMPDIR", "/var/tmp");
  auto b = platform::runtime_dir("brivok.test.fallback");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);  // whatever TMPDIR says
  std::error_code ec;
  if (a->string().find("brivok.test.fallback") != std::string::npos) fs::remove_all(*a, ec);
}

// ---- Selecting a workspace ------------------------------------------------------------

TEST(RootSafety, SelectingAnExistingWorkspaceTakesItAsItIs) {
  TempRoot root;
  ASSERT_TRUE(create_workspace("a", "A", true).ok());
  ASSERT_TRUE(create_workspace("b", "B", false).ok());
  const fs::path b = resolve_workspace_dir("b");
  // identity is a file now: the scaffold could not complete it.
  fs::remove_all(b / "identity");
  write_text(b / "identity", "not a folder");
  fs::remove(b / ".env");
  auto st = test::invoke("set_current_workspace", {{"id", "b"}});
  ASSERT_TRUE(st.ok) << st.value.dump();
  EXPECT_EQ(read_app_state().currentWorkspaceId, std::optional<std::string>("b"));
  EXPECT_EQ(read_text(b / "identity"), "not a folder");
  EXPECT_FALSE(fs::exists(b / ".env"));
}

}  // namespace
}  // namespace brivok
