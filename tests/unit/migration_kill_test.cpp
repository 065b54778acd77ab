// A data-root migration killed part way (kill -9 of a real process) and run
// again: the new root is taken only with complete copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "test_util.hpp"

extern char** environ;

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

pid_t start_invoke(const std::string& name, const json& args) {
  const std::string tool = (fs::path(BRIVOK_BINARY_DIR) / "tests/tools/invoke").string();
  const std::string a = args.dump();
  const char* argv[] = {tool.c_str(), name.c_str(), a.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, tool.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(MigrationKill, KilledMidwayAndRetriedEndsWithEveryFile) {
  struct Case {
    const char* what;
    double at;  // share of the workspaces' files copied when the process is stopped
  } cases[] = {{"at 5 %", 0.05}, {"at half", 0.5}, {"workspaces copied", 1.0}};
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv home{"HOME", (dir.path() / "home").string()};
    ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
    const fs::path old_root = dir.path() / "home" / ".brivok", target = dir.path() / "new-root";
    for (int f = 0; f < kFolders; ++f)
      for (int i = 0; i < kFilesPerFolder; ++i)
        write_text(old_root / "workspaces" / ("w" + std::to_string(f)) / "data" / (std::to_string(i) + ".txt"),
                   content(f, i));
    for (int i = 0; i < 200; ++i) write_text(old_root / "logs" / ("l" + std::to_string(i)), std::string(kFileBytes, 'l'));
    write_text(old_root / "state.json", "{\"configVersion\":2}");

    const json args = {{"path", target.string()}, {"migrate", true}};
    pid_t pid = start_invoke("set_custom_root_dir", args);
    const size_t threshold = static_cast<size_t>(kFiles * c.at);
    bool stopped = false;
    for (;;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) break;  // finished before the point
      if (count_files(target / "workspaces") >= threshold && (c.at < 1.0 || fs::exists(target / "logs"))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (c.at < 1.0) EXPECT_TRUE(stopped) << c.what << ": the migration ended before it could be killed";
    if (stopped) {
      // Killed before the switch: the old root is still the one in use.
      EXPECT_FALSE(fs::exists(old_root / "root_config.json") &&
                   read_text(old_root / "root_config.json").find("new-root") != std::string::npos)
          << c.what;
      auto pre = test::invoke("preflight_migrate_root", {{"targetPath", target.string()}});
      ASSERT_TRUE(pre.ok) << pre.value.dump();
      if (pre.value["reason"].get<std::string>().find("不完整副本") != std::string::npos) {
        for (const auto& e : pre.value["entries"])
          if (e["name"] == "workspaces" && count_files(target / "workspaces") < kFiles)
            EXPECT_FALSE(e["existsAtTarget"].get<bool>()) << c.what << ": a partial copy is not an existing item";
      }
    }

    auto again = test::invoke("set_custom_root_dir", args);
    ASSERT_TRUE(again.ok) << c.what << ": " << again.value.dump();
    EXPECT_EQ(again.value["currentRoot"], target.string()) << c.what;
    EXPECT_EQ(resolve_root_dir(), target) << c.what;
    ASSERT_EQ(count_files(target / "workspaces"), static_cast<size_t>(kFiles)) << c.what;
    for (int f = 0; f < kFolders; ++f)
      for (int i = 0; i < kFilesPerFolder; i += 7)
        ASSERT_EQ(read_text(target / "workspaces" / ("w" + std::to_string(f)) / "data" / (std::to_string(i) + ".txt")),
                  content(f, i))
            << c.what;
    EXPECT_EQ(count_files(target / "logs"), 200u) << c.what;
    EXPECT_EQ(read_text(target / "state.json"), "{\"configVersion\":2}") << c.what;
    for (const auto& e : fs::directory_iterator(target))
      EXPECT_EQ(e.path().filename().string().rfind(".brivok-migrating-", 0), std::string::npos)
          << c.what << ": marker left: " << e.path();
  }
}

TEST(MigrationKill, PreflightReportsAPartialCopy) {
  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").string()};
  ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
  const fs::path old_root = dir.path() / "home" / ".brivok", target = dir.path() / "t";
  write_text(old_root / "workspaces" / "w" / ".env", "A=1\n");
  write_text(old_root / "logs" / "x.log", "x");
  // What a killed copy of workspaces leaves; logs was complete before.
  write_text(target / "workspaces" / "w" / "half", "");
  write_text(target / ".brivok-migrating-workspaces", "workspaces");
  write_text(target / "logs" / "x.log", "x");
  auto pre = preflight_migrate_root(target.string());
  ASSERT_TRUE(pre.ok()) << pre.error();
  std::map<std::string, bool> exists;
  for (const auto& e : pre.value().entries) exists[e.name] = e.existsAtTarget;
  EXPECT_FALSE(exists["workspaces"]);
  EXPECT_TRUE(exists["logs"]);
  EXPECT_NE(pre.value().reason.find("将重新复制: workspaces"), std::string::npos) << pre.value().reason;

  auto moved = set_custom_root_dir(target.string(), true);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(read_text(target / "workspaces" / "w" / ".env"), "A=1\n");
  EXPECT_FALSE(fs::exists(target / "workspaces" / "w" / "half"));
  EXPECT_FALSE(fs::exists(target / ".brivok-migrating-workspaces"));
}

}  // namespace
}  // namespace brivok
