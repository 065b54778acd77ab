/*
 * Tests the upgrade of state.json to configVersion 1, run at start through migrate_state_json and
 * migrate_state_file. One parameterized test writes each table case into a fresh TempRoot and runs
 * the migration with stderr captured. It then checks four things: the status, the file's final
 * text, whether state.json.backup-v0 exists, and the exact stderr. The separate tests cover a
 * missing file, a backup that cannot be written, a stale backup, and a path that cannot be read.
 * They also cover the launch step's printed error, and check that files written by commands
 * already carry version 1, so the next start leaves them alone.
 */
#include <gtest/gtest.h>

#include "data/state_migration.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {
namespace fs = std::filesystem;

struct MigrationCase {
  const char* name;
  std::string before;
  const char* after;  // nullptr: file untouched
  // When true, the case expects state.json.backup-v0 to hold the untouched input and stderr to be
  // exactly one line naming it. When false, it expects no backup and a silent stderr.
  bool backup;
  const char* error_prefix;  // nullptr: success
};

class Migration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(Migration, Migrates) {
  const auto& c = GetParam();
  test::TempRoot tmp;
  fs::path root = tmp.root();
  fs::create_directories(root);
  fs::path state = root / "state.json";
  test::write_text(state, c.before);
  // Capture starts before the call so the backup notice, or its absence, can be compared exactly.
  testing::internal::CaptureStderr();
  auto st = migrate_state_json(state, root);
  std::string err = testing::internal::GetCapturedStderr();
  if (c.error_prefix) {
    ASSERT_FALSE(st.ok());
    // rfind with position 0 is a starts-with test: only the prefix is fixed, and the parser's
    // detail after it may vary.
    EXPECT_EQ(st.error().rfind(c.error_prefix, 0), 0u) << st.error();
  } else {
    EXPECT_TRUE(st.ok()) << st.error();
  }
  // A null `after` demands byte-for-byte identity, also on failure. For example, the extra spaces
  // in "{\"configVersion\":1,   \"b\":2}" would vanish if the file were rewritten.
  EXPECT_EQ(test::read_text(state), c.after ? std::string(c.after) : c.before);
  if (c.backup) {
    EXPECT_EQ(test::read_text(root / "state.json.backup-v0"), c.before);
    EXPECT_EQ(err, "Config backup: state.json.backup-v0\n");
  } else {
    EXPECT_FALSE(fs::exists(root / "state.json.backup-v0"));
    EXPECT_EQ(err, "");
  }
}

// Only a missing key or the integer 0 migrates, and only the version-0 case keeps a backup. Output
// is sorted at every depth, indented by two spaces and has no final newline: "configVersion" lands
// before "currentWorkspaceId" and "workspaces", "a" before "b" inside "zzz", and 1.0 stays 1.0.
// Text "0", null, 0.0, -1, 7 and a huge number are left untouched, as are non-object documents.
// Empty, torn and BOM-prefixed input fail to parse; invalid UTF-8 already fails at the read.
INSTANTIATE_TEST_SUITE_P(
    StateMigration, Migration,
    ::testing::Values(
        MigrationCase{"missing_key_gets_version_first", R"({"workspaces":[]})",
                      "{\n  \"configVersion\": 1,\n  \"workspaces\": []\n}", false, nullptr},
        MigrationCase{"version_zero_backed_up_keys_sorted",
                      "{\"configVersion\":0,\"zzz\":{\"b\":1.0,\"a\":[1,\"x\"]},\"currentWorkspaceId\":\"w\"}",
                      "{\n  \"configVersion\": 1,\n  \"currentWorkspaceId\": \"w\",\n  \"zzz\": {\n    \"a\": [\n"
                      "      1,\n      \"x\"\n    ],\n    \"b\": 1.0\n  }\n}",
                      true, nullptr},
        MigrationCase{"null_document_becomes_object", "null", "{\n  \"configVersion\": 1\n}", false, nullptr},
        MigrationCase{"version_one_untouched", "{\"configVersion\":1,   \"b\":2}", nullptr, false, nullptr},
        MigrationCase{"version_seven_untouched", "{\"configVersion\":7}", nullptr, false, nullptr},
        MigrationCase{"version_text_untouched", "{\"configVersion\":\"0\"}", nullptr, false, nullptr},
        MigrationCase{"version_null_untouched", "{\"configVersion\":null}", nullptr, false, nullptr},
        MigrationCase{"version_float_untouched", "{\"configVersion\":0.0}", nullptr, false, nullptr},
        MigrationCase{"version_negative_untouched", "{\"configVersion\":-1}", nullptr, false, nullptr},
        MigrationCase{"version_huge_untouched", "{\"configVersion\":99999999999}", nullptr, false, nullptr},
        MigrationCase{"array_document_left_alone", "[1,2]", nullptr, false, nullptr},
        MigrationCase{"number_document_left_alone", "5", nullptr, false, nullptr},
        MigrationCase{"empty_file_parse_error", "", nullptr, false, "parse state.json failed: "},
        MigrationCase{"broken_json_parse_error", "{\"configVersion\":0,", nullptr, false, "parse state.json failed: "},
        MigrationCase{"bom_parse_error", "\xEF\xBB\xBF{}", nullptr, false, "parse state.json failed: "},
        MigrationCase{"invalid_utf8_read_error", "{\"a\":\"\xFF\"}", nullptr, false, "read state.json failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file counts as success, and the migration does not create one.
TEST(StateMigration, MissingFileIsNothingToDo) {
  test::TempRoot tmp;
  EXPECT_TRUE(migrate_state_json(tmp.root() / "state.json", tmp.root()).ok());
  EXPECT_FALSE(fs::exists(tmp.root() / "state.json"));
}

TEST(StateMigration, BackupFailureWarnsAndStillMigrates) {
  test::TempRoot tmp;
  // A non-empty folder at the backup path makes the copy fail. The migration still rewrites the
  // file and only warns.
  fs::create_directories(tmp.root() / "state.json.backup-v0" / "x");  // cannot be overwritten
  test::write_text(tmp.root() / "state.json", "{\"configVersion\":0}");
  testing::internal::CaptureStderr();
  auto st = migrate_state_json(tmp.root() / "state.json", tmp.root());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(err.rfind("Warning: could not backup state.json: ", 0), 0u) << err;
  EXPECT_EQ(test::read_text(tmp.root() / "state.json"), "{\n  \"configVersion\": 1\n}");
}

TEST(StateMigration, ExistingBackupIsOverwritten) {
  test::TempRoot tmp;
  test::write_text(tmp.root() / "state.json.backup-v0", "old backup");
  test::write_text(tmp.root() / "state.json", "{\"configVersion\":0}");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(migrate_state_json(tmp.root() / "state.json", tmp.root()).ok());
  // The capture is discarded; it only keeps the backup notice out of the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::read_text(tmp.root() / "state.json.backup-v0"), "{\"configVersion\":0}");
}

TEST(StateMigration, UnreadableStateIsAnError) {
  test::TempRoot tmp;
  // A folder in the file's place fails at the read, so the error carries the read prefix, not the
  // parse one.
  fs::create_directories(tmp.root() / "state.json");
  auto st = migrate_state_json(tmp.root() / "state.json", tmp.root());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("read state.json failed: ", 0), 0u) << st.error();
}

// migrate_state_file takes no path: the file it handles is the one under tmp.root(), where
// TempRoot points BRIVOK_ROOT. It reports by printing "Config migration error: " plus the error,
// ending in a newline.
TEST(StateMigration, LaunchStepPrintsTheError) {
  test::TempRoot tmp;
  test::write_text(tmp.root() / "state.json", "{");
  testing::internal::CaptureStderr();
  migrate_state_file();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Config migration error: parse state.json failed: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

// A state file written anew (no file before, or content kept aside as
// unreadable) is in the current layout and says so: the next start leaves it
// as it is and keeps no backup. The setup wizard's first write is the
// workspace it creates.
TEST(StateMigration, AFileWrittenAnewIsLeftAtTheNextStart) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no state.json
    const char* command;
    json args;
  } cases[] = {
      {"the wizard's workspace", nullptr, "create_workspace",
       {{"id", "default"}, {"name", "默认"}, {"setCurrent", true}}},
      {"set_auto_update", nullptr, "set_auto_update", {{"enabled", false}}},
      {"set_auto_start_backend", nullptr, "set_auto_start_backend", {{"enabled", true}}},
      {"a workspace over unreadable content", "{\"configVersion\": 0,", "create_workspace",
       {{"id", "w"}, {"name", "W"}, {"setCurrent", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempRoot tmp;
    if (c.before) test::write_text(tmp.root() / "state.json", c.before);
    // test::invoke runs the command through invoke_handler with a fresh RecordingApp and waits for
    // its answer.
    auto r = test::invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.value.dump();
    const std::string written = test::read_text(tmp.root() / "state.json");
    // The version must be the first key of the written file, the form the migration treats as
    // current.
    EXPECT_EQ(written.rfind("{\n  \"configVersion\": 1,\n", 0), 0u) << written;
    testing::internal::CaptureStderr();
    migrate_state_file();
    // Empty stderr proves the migration printed neither a backup notice nor an error. This matters
    // most for the case written over torn version-0 content.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test::read_text(tmp.root() / "state.json"), written);
    EXPECT_FALSE(fs::exists(tmp.root() / "state.json.backup-v0"));
  }
}

}  // namespace
}  // namespace brivok
