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
