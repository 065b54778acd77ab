// Factory reset, environment cleanup and the environment check on real data
// roots. The reset stops backends machine-wide, so its suite runs alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data/maintenance.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::TempRoot;
using test::write_text;

// Backends of other programs on the machine may be stopped as well, which
// appends " (已停止 N 个进程)".
::testing::AssertionResult ResetAnswer(const std::string& got, const std::string& want) {
  // A match is either exact, or the wanted text followed by " (已停止 " and whatever count comes
  // after it.
  if (got == want || got.starts_with(want + " (已停止 ")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answer: " << got << "\nwanted: " << want;
}

// These are the folders a reset removes, in the order its answer lists them; the answer then adds
// state.json and cli.json.
const char* const kResetFolders[] = {"workspaces", "venv", "runtime", "run", "logs", "modules", "bin", "data"};

// The default root ($HOME/.brivok) in use, so root_config.json lives in it.
struct DefaultRoot {
  // Members are built in order: the temp folder, then HOME pointing at it, then BRIVOK_ROOT unset.
  // The root therefore resolves to $HOME/.brivok, and both variables are restored when the struct
  // goes.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
  fs::path root = dir.path() / ".brivok";
};

// Only the eight folders and the two state files are removed. root_config.json, custom_root.txt,
// unknown files and reports stay. A second reset finds nothing and answers with the initial-state
// message.
TEST(MaintenanceSerial, FactoryResetRemovesExactlyItsItems) {
  DefaultRoot r;
  for (const char* f : kResetFolders) write_text(r.root / f / "x", "1");
  write_text(r.root / "state.json", "{}");
  write_text(r.root / "cli.json", "{}");
  write_text(r.root / "root_config.json", "{\"custom_root\":null}");
  write_text(r.root / "custom_root.txt", "");
  write_text(r.root / "other.txt", "keep");
  fs::create_directories(r.root / "reports");

  auto res = factory_reset(0);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_TRUE(ResetAnswer(res.value(), "已清理: workspaces, venv, runtime, run, logs, modules, bin, data, state.json, cli.json"));
  for (const char* f : kResetFolders) EXPECT_FALSE(fs::exists(r.root / f)) << f;
  EXPECT_EQ(read_text(r.root / "root_config.json"), "{\"custom_root\":null}");
  EXPECT_TRUE(fs::exists(r.root / "custom_root.txt"));
  EXPECT_TRUE(fs::exists(r.root / "other.txt"));
  EXPECT_TRUE(fs::exists(r.root / "reports"));

  auto again = factory_reset(0);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(ResetAnswer(again.value(), "无需清理（已是初始状态）"));
}

// A failure does not stop the reset. The error names the failed item first and ends with what was
// removed, in list order, so venv comes before logs although logs was written first.
TEST(MaintenanceSerial, FactoryResetReportsEveryFailureAndGoesOn) {
  DefaultRoot r;
  write_text(r.root / "logs" / "a.log", "x");
  write_text(r.root / "venv" / "x", "x");
  // A non-empty folder where the state file belongs cannot be deleted as a file.
  write_text(r.root / "state.json" / "inner", "x");
  write_text(r.root / "cli.json", "{}");
  auto res = factory_reset(0);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().starts_with("部分重置失败: state.json: ")) << res.error();
  EXPECT_TRUE(res.error().ends_with(" (已清理: venv, logs, cli.json)")) << res.error();
  EXPECT_FALSE(fs::exists(r.root / "logs"));
  EXPECT_FALSE(fs::exists(r.root / "cli.json"));
}

// On an empty root, the dispatcher returns the reset's answer as a JSON string.
TEST(MaintenanceSerial, ResetThroughTheDispatcher) {
  TempRoot r;
  auto res = test::invoke("factory_reset");
  ASSERT_TRUE(res.ok) << res.value;
  EXPECT_TRUE(ResetAnswer(res.value.get<std::string>(), "无需清理（已是初始状态）"));
}

// A missing folder counts as removed. A read-only file inside folders with no owner write
// permission is still removed along with the whole tree.
TEST(ForceRemoveDir, MissingReadOnlyAndNested) {
  TempDir d;
  EXPECT_TRUE(force_remove_dir(d.path() / "missing").ok());
  const fs::path tree = d.path() / "tree";
  write_text(tree / "a" / "b" / "f.txt", "x");
  fs::permissions(tree / "a" / "b" / "f.txt", fs::perms::owner_read);
  fs::permissions(tree / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(tree / "a", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(force_remove_dir(tree).ok());
  EXPECT_FALSE(fs::exists(tree));
}

// Each case fills the listed folders with one file, and the venv and runtime flags choose what to
// remove. The modules note appears only when a venv is actually removed and modules holds a
// subfolder. A missing venv, or a modules folder holding only a file, gives no note.
TEST(CleanupOldEnvironment, Answers) {
  const struct {
    const char* what;
    std::vector<const char*> present;  // folders with content
    bool venv, runtime;
    const char* answer;
  } cases[] = {
      {"nothing asked", {"venv", "runtime"}, false, false, "无需清理"},
      {"nothing there", {}, true, true, "无需清理"},
      {"both", {"venv", "runtime"}, true, true, "已清理: venv, runtime"},
      {"venv with modules",
       {"venv", "modules/vector-memory"},
       true,
       false,
       "已清理: venv (注意: 清理 venv 后已安装的外置模块（vector-memory 等）可能需要重新安装)"},
      {"no venv, modules present", {"runtime", "modules/vector-memory"}, true, true, "已清理: runtime"},
      {"modules holding only a file", {"venv"}, true, false, "已清理: venv"},
  };
  for (const auto& c : cases) {
    TempRoot r;
    for (const char* p : c.present) write_text(r.root() / p / "f", "x");
    // Only this case puts a plain file directly in modules instead of a subfolder.
    if (std::string(c.what) == "modules holding only a file") write_text(r.root() / "modules" / "readme", "x");
    auto res = cleanup_old_environment(c.venv, c.runtime);
    ASSERT_TRUE(res.ok()) << c.what << ": " << res.error();
    EXPECT_EQ(res.value(), c.answer) << c.what;
    if (c.venv) { EXPECT_FALSE(fs::exists(r.root() / "venv")) << c.what; }
    if (c.runtime) { EXPECT_FALSE(fs::exists(r.root() / "runtime")) << c.what; }
    // modules is never emptied: it is either absent or still holds what the case put there.
    EXPECT_TRUE(!fs::exists(r.root() / "modules") || !fs::is_empty(r.root() / "modules")) << c.what;
  }
}

// The venv removal fails: the command ends there and runtime stays. As root,
// the child runs as an unprivileged user against a folder that root owns.
TEST(CleanupOldEnvironment, StopsAtTheFirstFailure) {
  TempRoot r;
  write_text(r.root() / "venv" / "locked" / "f", "x");
  write_text(r.root() / "runtime" / "f", "x");
  // As root, permissions do not block removal. So everything except venv/locked is handed to the
  // id the child switches to, and venv/locked stays root's. Otherwise the root folder is made
  // read-only, so venv cannot be removed from it.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    for (auto& e : fs::recursive_directory_iterator(r.root().parent_path()))
      if (e.path().string().find("/venv/locked") == std::string::npos)
        (void)::lchown(e.path().c_str(), 65534, 65534);
    (void)::chown(r.root().parent_path().c_str(), 65534, 65534);
    // The temp folder above must be passable for the unprivileged user.
    ::chmod(r.root().parent_path().c_str(), 0755);
  } else {
    ::chmod(r.root().c_str(), 0555);
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The cleanup runs in a forked child so that setuid affects only that child. Its result comes
  // back over the pipe as OK: or ERR: text, and exit status 3 means dropping privileges failed.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto res = cleanup_old_environment(true, true);
    std::string out = res.ok() ? "OK:" + res.value() : "ERR:" + res.error();
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[512];
  // Reading stops at EOF, which comes once the child exits, because the parent has closed its own
  // write end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(r.root().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The error carries the venv step's prefix and runtime/f is still there, so the cleanup never
  // attempted runtime.
  EXPECT_TRUE(out.starts_with("ERR:清理 venv 失败: 无法删除目录: ")) << out;
  EXPECT_TRUE(fs::exists(r.root() / "runtime" / "f"));
}

// The forked child exits and is reaped at once, which leaves a pid that no longer runs. Only three
// files holding the live pid are reported: brivok-default.pid, brivok-bare.pid with a bare number,
// and brivok-.pid with an empty name. backend.pid, the upper-case .PID, the dead pid and pid 0 are
// not reported.
TEST(CheckEnvironment, FoldersVersionProcessesAndSize) {
  TempRoot r;
  const std::uint32_t live = static_cast<std::uint32_t>(::getpid());
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  fs::create_directories(r.root() / "venv");
  write_text(r.root() / "runtime" / "python" / "x", "1");
  write_text(r.root() / "state.json", R"({"configVersion":1,"workspaces":[],"lastInstalledVersion":"1.20.0"})");
  const fs::path run = r.root() / "run";
  const std::string L = std::to_string(live);
  write_text(run / "brivok-default.pid", " {\"pid\":" + L + ",\"started_by\":\"desktop\",\"started_at\":0}\n");
  write_text(run / "backend.pid", "{\"pid\":" + L + "}");
  write_text(run / "brivok-bare.pid", L);
  write_text(run / "brivok-caps.PID", "{\"pid\":" + L + "}");
  write_text(run / "brivok-dead.pid", "{\"pid\":" + std::to_string(dead) + "}");
  write_text(run / "brivok-zero.pid", "{\"pid\":0}");
  write_text(run / "brivok-.pid", "{\"pid\":" + L + "}");

  auto c = check_environment();
  EXPECT_EQ(c.brivokRoot, r.root().string());
  // An empty venv does not count, but a runtime holding a file does.
  EXPECT_FALSE(c.hasOldVenv) << "an empty venv holds nothing";
  EXPECT_TRUE(c.hasOldRuntime);
  EXPECT_FALSE(c.hasOldWorkspaces);
  EXPECT_EQ(c.oldVersion, "1.20.0");
  EXPECT_EQ(c.currentVersion, BRIVOK_VERSION);
  std::vector<std::string> got = c.runningProcesses;
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"PID " + L + " (workspace: )", "PID " + L + " (workspace: default)",
                                   "PID " + L + " (workspace: unknown)"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.conflicts, std::vector<std::string>{"检测到 3 个正在运行的 Brivok 进程"});
}

TEST(CheckEnvironment, DiskUsageBoundary) {
  // 1048575 bytes is one byte short of 1 MiB, so diskUsageMb rounds down to 0; 1048576 bytes gives
  // 1.
  for (std::uint64_t size : {1048575ull, 1048576ull}) {
    TempRoot r;
    write_text(r.root() / "a" / "blob", std::string(size, 'x'));
    auto c = check_environment();
    EXPECT_EQ(c.diskUsageMb, size / 1048576) << size;
    EXPECT_TRUE(c.runningProcesses.empty());
    EXPECT_TRUE(c.conflicts.empty());
    EXPECT_EQ(c.oldVersion, std::nullopt);
  }
  // Through the dispatcher, an empty root reports the build's version and 0 MB.
  TempRoot r;
  auto j = test::invoke("check_environment");
  ASSERT_TRUE(j.ok);
  EXPECT_EQ(j.value["currentVersion"], BRIVOK_VERSION);
  EXPECT_EQ(j.value["diskUsageMb"], 0);
}

}  // namespace
}  // namespace brivok
