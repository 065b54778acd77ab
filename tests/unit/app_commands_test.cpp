/*
 * Runs the state switches and argument checks through test::invoke against a fresh TempRoot data
 * root, and checks both the answers and the exact bytes of state.json on disk. Readers must fall
 * back to defaults without writing. Setters must rewrite the whole file in one fixed pretty form,
 * keep the other keys, and leave everything untouched when argument decoding, reading or writing
 * fails. The Dispatch tests pin down which argument error is reported and that decoding finishes
 * before any command body runs.
 */
#include <gtest/gtest.h>

#include "backend/launch.hpp"
#include "data/state.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {
namespace fs = std::filesystem;

// A state.json a setter writes anew.
std::string pretty_state(const char* auto_start, const char* auto_update) {
  // The key order and two-space indent are fixed, and comparisons against this text are
  // byte-exact. Any change to the writer's order, spacing or trailing newline fails them.
  return std::string("{\n  \"configVersion\": 1,\n  \"currentWorkspaceId\": null,\n  \"workspaces\": [],\n") +
         "  \"autoStartBackend\": " + auto_start + ",\n  \"lastInstalledVersion\": null,\n" +
         "  \"installMode\": null,\n  \"autoUpdate\": " + auto_update + "\n}";
}

// A failed EXPECT does not stop the test, and the value is still returned, so the following
// comparison prints what actually came back.
json ok_value(const test::Recorded& r) {
  EXPECT_TRUE(r.ok) << r.value.dump();
  return r.value;
}

TEST(SwitchCommands, NoStateFile) {
  test::TempRoot root;
  // With no file, a first run is reported, auto-update is on, auto-start is off and there is no
  // current workspace.
  EXPECT_EQ(ok_value(test::invoke("is_first_run")), true);
  EXPECT_EQ(ok_value(test::invoke("get_auto_update")), true);
  EXPECT_EQ(ok_value(test::invoke("get_auto_start_backend")), false);
  EXPECT_EQ(ok_value(test::invoke("get_current_workspace_id")), nullptr);
  EXPECT_FALSE(fs::exists(root.root() / "state.json"));  // readers never write
}

TEST(SwitchCommands, SetAutoUpdateWritesTheExactPrettyForm) {
  test::TempRoot root;
  EXPECT_EQ(ok_value(test::invoke("set_auto_update", {{"enabled", false}})), nullptr);
  EXPECT_EQ(ok_value(test::invoke("get_auto_update")), false);
  // The first write stores autoStartBackend as null because it was never set. The second write
  // keeps autoUpdate false.
  EXPECT_EQ(test::read_text(root.root() / "state.json"), pretty_state("null", "false"));
  EXPECT_EQ(ok_value(test::invoke("set_auto_start_backend", {{"enabled", true}})), nullptr);
  EXPECT_EQ(ok_value(test::invoke("get_auto_start_backend")), true);
  EXPECT_EQ(test::read_text(root.root() / "state.json"), pretty_state("true", "false"));
}

TEST(SwitchCommands, ArgumentErrorsWriteNothing) {
  test::TempRoot root;
  // Covers a missing key, null, the string "false", the number 0, and payloads that are an array
  // or a bare string instead of an object.
  for (const json& args : {json::object(), json{{"enabled", nullptr}}, json{{"enabled", "false"}},
                           json{{"enabled", 0}}, json::array({false}), json("enabled")}) {
    for (const char* cmd : {"set_auto_update", "set_auto_start_backend"}) {
      auto r = test::invoke(cmd, args);
      ASSERT_FALSE(r.ok) << cmd << " " << args.dump();
      std::string text = r.value.get<std::string>();
      EXPECT_NE(text.find("`enabled`"), std::string::npos) << text;
      EXPECT_NE(text.find(cmd), std::string::npos) << text;
    }
  }
  // Not even the data root is created, so the argument check runs before any filesystem step.
  EXPECT_FALSE(fs::exists(root.root()));
}

TEST(SwitchCommands, SettersKeepEveryOtherKey) {
  test::TempRoot root;
  test::write_text(root.root() / "state.json",
                   R"({"configVersion":1,"currentWorkspaceId":"w","workspaces":[{"id":"w","name":"W"}],)"
                   R"("lastInstalledVersion":"0.9","installMode":"portable","unknown":5})");
  // A non-empty workspaces list alone ends the first run.
  EXPECT_EQ(ok_value(test::invoke("is_first_run")), false);
  ASSERT_TRUE(test::invoke("set_auto_start_backend", {{"enabled", false}, {"extra", "ignored"}}).ok);
  auto s = read_app_state();
  EXPECT_EQ(s.configVersion, 1u);
  EXPECT_EQ(s.currentWorkspaceId, "w");
  ASSERT_EQ(s.workspaces.size(), 1u);
  EXPECT_EQ(s.lastInstalledVersion, "0.9");
  EXPECT_EQ(s.installMode, "portable");
  EXPECT_EQ(s.autoStartBackend, false);
  // This file has no autoUpdate key, and after the write it reads as false. That differs from the
  // true that get_auto_update gives when no file exists at all.
  EXPECT_FALSE(s.autoUpdate);
}

TEST(SwitchCommands, InvalidStateIsReplacedByDefaultsPlusTheKey) {
  test::TempRoot root;
  test::write_text(root.root() / "state.json", "{broken");
  // Unparsable content reads as if the file were absent.
  EXPECT_EQ(ok_value(test::invoke("is_first_run")), true);
  EXPECT_EQ(ok_value(test::invoke("get_auto_update")), true);
  ASSERT_TRUE(test::invoke("set_auto_update", {{"enabled", true}}).ok);
  // The broken file is replaced by the defaults plus the one key set. Nothing from the old content
  // survives.
  EXPECT_EQ(test::read_text(root.root() / "state.json"), pretty_state("null", "true"));
}

TEST(SwitchCommands, UnreadableStateIsNotOverwritten) {
  test::TempRoot root;
  fs::create_directories(root.root() / "state.json");  // exists, reading fails (EISDIR)
  test::write_text(root.root() / "state.json" / "keep", "k");
  for (const char* cmd : {"set_auto_update", "set_auto_start_backend"}) {
    auto r = test::invoke(cmd, {{"enabled", true}});
    ASSERT_FALSE(r.ok) << cmd;
    // A read error other than "missing" makes the setter refuse with this prefix. It does not fall
    // back to defaults and overwrite.
    EXPECT_EQ(r.value.get<std::string>().rfind("read state.json failed: ", 0), 0u) << r.value.dump();
  }
  EXPECT_EQ(test::read_text(root.root() / "state.json" / "keep"), "k");
  // Readers still answer their defaults on the same read failure that makes setters refuse.
  EXPECT_EQ(ok_value(test::invoke("get_auto_update")), true);  // readers still default
}

TEST(SwitchCommands, WriteFailureTextIsPassedOn) {
  test::TempRoot root;
  // The root path is a regular file, so creating the data directory fails and its error text is
  // passed on.
  test::write_text(root.root(), "a file where the root should be");
  auto r = test::invoke("set_auto_update", {{"enabled", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("create_dir_all failed: ", 0), 0u) << r.value.dump();
}

TEST(SwitchCommands, FirstRunEndsWithTheFirstWorkspaceEvenWithoutCurrent) {
  test::TempRoot root;
  test::write_text(root.root() / "state.json", R"({"workspaces":[{"id":"a","name":"A"}]})");
  // Workspaces alone decide the first run. A missing currentWorkspaceId still reads as null.
  EXPECT_EQ(ok_value(test::invoke("is_first_run")), false);
  EXPECT_EQ(ok_value(test::invoke("get_current_workspace_id")), nullptr);
  test::write_text(root.root() / "state.json", R"({"currentWorkspaceId":" odd id ","workspaces":[]})");
  // A current id with an empty workspaces list is still a first run, and the id comes back
  // unchanged, spaces included.
  EXPECT_EQ(ok_value(test::invoke("is_first_run")), true);
  EXPECT_EQ(ok_value(test::invoke("get_current_workspace_id")), " odd id ");  // as stored
}

TEST(SwitchCommands, CommandsWithoutArgumentsIgnoreThePayload) {
  test::TempRoot root;
  // The payloads are a number, an array, null and an object with an unknown key, and every one is
  // accepted.
  for (const json& payload : {json(5), json::array(), json(nullptr), json{{"x", 1}}}) {
    EXPECT_EQ(ok_value(test::invoke("is_first_run", payload)), true);
    EXPECT_TRUE(test::invoke("get_platform_info", payload).ok);
    EXPECT_TRUE(test::invoke("get_root_dir_info", payload).ok);
  }
}

TEST(SwitchCommands, BackendAutoStartingFlag) {
  test::TempRoot root;
  EXPECT_EQ(ok_value(test::invoke("is_backend_auto_starting")), false);
  // The command reads the global flag directly. It is reset to false so later tests start from the
  // default.
  BACKEND_AUTO_STARTING = true;
  EXPECT_EQ(ok_value(test::invoke("is_backend_auto_starting")), true);
  BACKEND_AUTO_STARTING = false;
  EXPECT_EQ(ok_value(test::invoke("is_backend_auto_starting")), false);
}

// create_workspace checks id, then name, then setCurrent, and reports only the first failure. Two
// string fields without setCurrent therefore fail on setCurrent, so that key is required too.
TEST(Dispatch, FirstFailingArgumentInTableOrderIsReported) {
  test::TempRoot root;
  struct {
    json args;
    const char* key;
  } cases[] = {
      {json{{"id", "a"}, {"name", "A"}}, "setCurrent"},
      {json{{"id", 1}, {"name", 2}}, "id"},
      {json{{"name", nullptr}}, "id"},
      {json{{"id", "a"}, {"name", 2}, {"setCurrent", "x"}}, "name"},
      {json{{"id", "a"}, {"name", "A"}, {"setCurrent", nullptr}}, "setCurrent"},
  };
  for (const auto& c : cases) {
    auto r = test::invoke("create_workspace", c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    std::string text = r.value.get<std::string>();
    EXPECT_EQ(text.rfind(std::string("invalid args `") + c.key + "` for command `create_workspace`", 0), 0u) << text;
  }
  // No case creates state.json or the workspaces folder.
  EXPECT_FALSE(fs::exists(root.root() / "state.json"));
  EXPECT_FALSE(fs::exists(root.root() / "workspaces"));
}

TEST(Dispatch, EnvEntriesAreDecodedBeforeTheBodyRuns) {
  test::TempRoot root;
  auto r = test::invoke("workspace_update_env", {{"workspaceId", "w"}, {"entries", json::array({json{{"key", "A"}}})}});
  ASSERT_FALSE(r.ok);
  // The decoder's own reason follows the colon after the fixed prefix naming the key and command.
  EXPECT_EQ(r.value.get<std::string>(),
            "invalid args `entries` for command `workspace_update_env`: missing field `value`");
  // Decoding fails before the body runs, so no workspace folder is made.
  EXPECT_FALSE(fs::exists(root.root() / "workspaces"));
}

TEST(Dispatch, UnboundCommandNamesItself) {
  test::TempRoot root;
  // The table answers every one of its names: bound, or an error naming it.
  for (const auto& spec : command_table()) {
    // Bound names are skipped. Only table entries without a binding are checked for an error that
    // names them.
    if (find_binding(spec.name)) continue;
    auto r = test::invoke(std::string(spec.name), json::object(), nullptr, 10);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find(std::string(spec.name)), std::string::npos);
  }
}

}  // namespace
}  // namespace brivok
