/*
 * Tests the state.json store: reads, the read that precedes an update, pretty writes, and the
 * process-wide state lock. Plain reads fall back to a default record with version 0 when the file
 * is missing, cannot be read or is invalid. The update read instead yields version 1, replaces
 * invalid content after keeping a copy of it aside, and fails only when the file cannot be read at
 * all. Writes keep a fixed field order rather than sorting. The lock becomes poisoned when a
 * holder unwinds by an exception or calls poison(), and stays so until the test reset hook runs.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "data/state.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {
namespace fs = std::filesystem;

// The default record as written: every optional field is null, the field order is fixed, and there
// is no final newline.
const char* kEmptyPretty =
    "{\n"
    "  \"configVersion\": 0,\n"
    "  \"currentWorkspaceId\": null,\n"
    "  \"workspaces\": [],\n"
    "  \"autoStartBackend\": null,\n"
    "  \"lastInstalledVersion\": null,\n"
    "  \"installMode\": null,\n"
    "  \"autoUpdate\": null\n"
    "}";

// Readers get the default record for a missing file; a writer starts a new
// file from the same record with the current version.
TEST(StateFile, MissingFileGivesDefaultRecordWithVersionZero) {
  // TempRoot creates only the home folder, so neither the root nor state.json exists.
  test::TempRoot root;
  auto s = read_app_state();
  EXPECT_EQ(s.configVersion, 0u);
  EXPECT_TRUE(s.workspaces.empty());
  EXPECT_FALSE(s.autoUpdate);
  auto u = read_app_state_for_update();
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->configVersion, 1u);
  EXPECT_TRUE(u->workspaces.empty());
  EXPECT_FALSE(u->currentWorkspaceId);
}

// "{}" lacks the version key and so reads as current (1). The loop's inputs are a torn object, a
// BOM prefix, a workspaces field of the wrong type and invalid UTF-8. Each makes plain readers
// default to 0 while the update read still succeeds.
TEST(StateFile, EmptyObjectReadsVersionOneInvalidReadsDefault) {
  test::TempRoot root;
  test::write_text(root.root() / "state.json", "{}");
  EXPECT_EQ(read_app_state().configVersion, 1u);
  for (const char* bad : {"{", "\xEF\xBB\xBF{}", "{\"workspaces\":null}", "\xFF"}) {
    test::write_text(root.root() / "state.json", bad);
    EXPECT_EQ(read_app_state().configVersion, 0u) << bad;
    auto u = read_app_state_for_update();
    ASSERT_TRUE(u.ok()) << bad;  // invalid content is replaced by the setters
    EXPECT_EQ(u->configVersion, 1u);
  }
}

TEST(StateFile, WritesExactPrettyFormWithoutFinalNewline) {
  test::TempRoot root;
  ASSERT_TRUE(write_app_state(default_app_state()).ok());
  EXPECT_EQ(test::read_text(root.root() / "state.json"), kEmptyPretty);

  AppStateFile s;
  s.configVersion = 1;
  s.currentWorkspaceId = "default";
  s.workspaces = {{"default", "默认 \"q\" \\"}, {"b", "\x01\x7f"}};
  s.autoStartBackend = true;
  s.lastInstalledVersion = "1.0";
  s.installMode = "per-user";
  s.autoUpdate = false;
  ASSERT_TRUE(write_app_state(s).ok());
  EXPECT_EQ(test::read_text(root.root() / "state.json"),
            "{\n"
            "  \"configVersion\": 1,\n"
            "  \"currentWorkspaceId\": \"default\",\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"id\": \"default\",\n"
            "      \"name\": \"默认 \\\"q\\\" \\\\\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"name\": \"\\u0001\x7f\"\n"
            "    }\n"
            "  ],\n"
            "  \"autoStartBackend\": true,\n"
            "  \"lastInstalledVersion\": \"1.0\",\n"
            "  \"installMode\": \"per-user\",\n"
            "  \"autoUpdate\": false\n"
            "}");
  // And it reads back the same.
  auto back = read_app_state();
  EXPECT_EQ(back.workspaces[0].name, s.workspaces[0].name);
  EXPECT_EQ(back.workspaces[1].name, s.workspaces[1].name);
  EXPECT_EQ(back.installMode, "per-user");
}

TEST(StateFile, WriteCreatesTheRootAndLeavesNoTemporaryFiles) {
  test::TempRoot root;
  // The root is a nested path that does not exist yet. Exactly one entry afterwards shows both
  // levels were created and no temporary file was left behind.
  test::ScopedEnv env("BRIVOK_ROOT", (root.root() / "a" / "b").string());
  ASSERT_TRUE(write_app_state(default_app_state()).ok());
  int entries = 0;
  for (auto& e : fs::directory_iterator(root.root() / "a" / "b")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(StateFile, WriteErrorsCarryTheirPrefixes) {
  test::TempRoot root;
  // The root's place is taken by a regular file: the folder cannot be created.
  test::write_text(root.root(), "x");
  auto st = write_app_state(default_app_state());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("create_dir_all failed: ", 0), 0u) << st.error();

  test::TempRoot root2;
  // A second TempRoot repoints BRIVOK_ROOT at a root where state.json is a non-empty folder, so
  // folder creation succeeds and the write itself fails.
  fs::create_directories(root2.root() / "state.json" / "inner");
  auto st2 = write_app_state(default_app_state());
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().rfind("write state.json failed: ", 0), 0u) << st2.error();
}

// This distinguishes a file that cannot be read from invalid content: only the update read refuses
// to go on.
TEST(StateFile, UnreadableFileIsReportedForUpdateNotDefaulted) {
  test::TempRoot root;
  fs::create_directories(root.root() / "state.json");  // reading gives EISDIR
  EXPECT_EQ(read_app_state().configVersion, 0u);      // plain readers still default
  auto u = read_app_state_for_update();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().rfind("read state.json failed: ", 0), 0u) << u.error();
}

// Content that cannot be read as the state is replaced by the next update,
// but a copy of it is kept beside the file first.
TEST(StateFile, UnreadableContentIsKeptAsideBeforeItIsReplaced) {
  test::TempRoot root;
  // A torn document with version 2. The copy must be taken before the write replaces it, and the
  // second update read must add no further copy.
  const std::string torn = "{\"configVersion\": 2, \"workspaces\": [{\"id\": \"a\", \"name\": \"A\"}";
  test::write_text(root.root() / "state.json", torn);
  auto u = read_app_state_for_update();
  ASSERT_TRUE(u.ok()) << u.error();
  ASSERT_TRUE(write_app_state(u.value()).ok());
  ASSERT_TRUE(read_app_state_for_update().ok());  // a second read of valid content keeps nothing
  std::vector<std::string> copies;
  for (auto& e : fs::directory_iterator(root.root()))
    if (e.path().filename().string().rfind("state.json.unreadable-", 0) == 0) copies.push_back(test::read_text(e.path()));
  EXPECT_EQ(copies, std::vector<std::string>{torn});
}

TEST(StateLockTest, PoisonedAfterAHolderUnwinds) {
  // The poison state is global and outlives tests, so each lock test clears it first.
  reset_state_lock_poison_for_tests();
  {
    auto l = lock_state();
    ASSERT_TRUE(l.ok());
  }
  {
    auto again = lock_state();  // released normally: free again
    ASSERT_TRUE(again.ok());
  }
  // The exception unwinds the held lock, which poisons it.
  try {
    auto l = lock_state();
    ASSERT_TRUE(l.ok());
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  auto broken = lock_state();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "state lock failed: poisoned lock: another task failed inside");
  EXPECT_FALSE(lock_state().ok());  // stays broken
  // Only the reset hook clears the poison.
  reset_state_lock_poison_for_tests();
  EXPECT_TRUE(lock_state().ok());
}

TEST(StateLockTest, ExplicitPoison) {
  reset_state_lock_poison_for_tests();
  {
    auto l = lock_state();
    ASSERT_TRUE(l.ok());
    // poison() marks the lock broken without any exception.
    l->poison();
  }
  EXPECT_FALSE(lock_state().ok());
  reset_state_lock_poison_for_tests();
}

}  // namespace
}  // namespace brivok
