/*
 * Exercises the strict JSON readers for the app's stored records and pins their error texts. Each
 * reader accepts a record either as an object keyed by field name or as a positional array in
 * field order. Repeated known keys are rejected, and unknown keys are syntax-checked and then
 * ignored. Errors report a line and column. Document-level cases test the grammar through the app
 * state reader, field cases match exact messages, and the last test checks the generic form of a
 * parsed document.
 */
#include <gtest/gtest.h>

#include "data/records.hpp"
#include "core/strict_json.hpp"

namespace brivok {
namespace {

// ---- document level -----------------------------------------------------------

struct DocCase {
  const char* name;
  std::string text;
  // The case passes when the error contains this text; nullptr means the text must read without
  // error.
  const char* error_part;  // nullptr: must read
};

class DocumentCases : public ::testing::TestWithParam<DocCase> {};

// Every document case goes through read_app_state_file, so grammar errors are checked on a real
// record reader.
TEST_P(DocumentCases, AppStateFile) {
  const auto& c = GetParam();
  auto r = read_app_state_file(c.text);
  if (!c.error_part) {
    EXPECT_TRUE(r.ok()) << r.error();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// Builds depth opening brackets followed by depth closing ones; for example, nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A leading byte-order mark is rejected, not skipped. Unknown keys are still fully parsed, so a
// bad value, an out-of-range number or a bad string inside one fails, while a repeated unknown key
// is allowed. 1e-400 reads but 1e400 does not. Depth 200 passes and depth 100000 stops at the
// recursion limit. In line_and_column, two spaces, the 15-character key, a colon, a space and the
// 3-character "1" end at column 22.
INSTANTIATE_TEST_SUITE_P(
    Reader, DocumentCases,
    ::testing::Values(
        DocCase{"empty_object", "{}", nullptr},
        DocCase{"surrounding_ws", " \t\r\n{}\n\r\t ", nullptr},
        DocCase{"bom", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        DocCase{"empty_text", "", "EOF while parsing a value"},
        DocCase{"two_values", "{} {}", "trailing characters at line 1 column 4"},
        DocCase{"garbage_after", "{}x", "trailing characters"},
        DocCase{"trailing_comma", "{\"a\":1,}", "trailing comma"},
        DocCase{"single_quotes", "{'a':1}", "key must be a string"},
        DocCase{"unknown_key_bad_value", "{\"x\": [1, 2,, 3]}", "expected value"},
        DocCase{"unknown_key_nested", "{\"x\": {\"a\": [1, {\"b\": null}], \"c\": \"d\"}, \"configVersion\": 3}", nullptr},
        DocCase{"unknown_key_repeated", "{\"x\": 1, \"x\": 2}", nullptr},
        DocCase{"leading_zero", "{\"x\": 01}", "invalid number"},
        DocCase{"raw_control_in_string", "{\"x\": \"a\tb\"}", "control character"},
        DocCase{"lone_surrogate", "{\"x\": \"\\ud800\"}", "unexpected end of hex escape"},
        DocCase{"surrogate_pair", "{\"x\": \"\\ud83d\\ude00\"}", nullptr},
        DocCase{"invalid_utf8", "{\"x\": \"\xC3\x28\"}", "UTF-8"},
        DocCase{"huge_number_unknown_key", "{\"x\": 1e400}", "number out of range"},
        DocCase{"tiny_number_unknown_key", "{\"x\": 1e-400}", nullptr},
        DocCase{"deep_nesting_ok", "{\"x\": " + nested(200) + "}", nullptr},
        DocCase{"too_deep", "{\"x\": " + nested(100000) + "}", "recursion limit exceeded"},
        DocCase{"line_and_column", "{\n  \"configVersion\": \"1\"\n}", "at line 2 column 22"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- AppStateFile -------------------------------------------------------------

TEST(AppStateReader, EmptyObjectAndEmptyArrayAreAllDefaults) {
  // The array form is positional over seven fields, and missing trailing elements take their
  // defaults. Null is accepted in every position except the third, workspaces, which must be a
  // sequence.
  for (const char* text : {"{}", "[]", "[null, null, [], null, null, null, null]"}) {
    auto r = read_app_state_file(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    // configVersion defaults to 1 when absent or null, while an explicit 0 is kept.
    EXPECT_EQ(r->configVersion, 1u) << text;
    EXPECT_FALSE(r->currentWorkspaceId);
    EXPECT_TRUE(r->workspaces.empty());
    EXPECT_FALSE(r->autoStartBackend);
    EXPECT_FALSE(r->lastInstalledVersion);
    EXPECT_FALSE(r->installMode);
    EXPECT_FALSE(r->autoUpdate);
  }
}

TEST(AppStateReader, FullObjectReadsEveryField) {
  // Workspace entries may be objects or [id, name] pairs. "ConfigVersion" differs in case, so it
  // is an unknown key and leaves configVersion at 0.
  auto r = read_app_state_file(R"({
    "configVersion": 0, "currentWorkspaceId": "w", "workspaces": [{"id": "w", "name": "工作"}, ["x", ""]],
    "autoStartBackend": true, "lastInstalledVersion": "1.2", "installMode": "user", "autoUpdate": false,
    "ConfigVersion": 9})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->configVersion, 0u);
  EXPECT_EQ(r->currentWorkspaceId, "w");
  ASSERT_EQ(r->workspaces.size(), 2u);
  EXPECT_EQ(r->workspaces[0].name, "工作");
  EXPECT_EQ(r->workspaces[1].id, "x");
  EXPECT_EQ(r->workspaces[1].name, "");
  EXPECT_EQ(r->autoStartBackend, true);
  EXPECT_EQ(r->lastInstalledVersion, "1.2");
  EXPECT_EQ(r->installMode, "user");
  EXPECT_EQ(r->autoUpdate, false);
}

struct FieldCase {
  const char* name;
  const char* text;
  // Unlike DocCase, the error must match exactly, including the position.
  const char* error;  // exact error text, nullptr: must read
};

class AppStateFieldCases : public ::testing::TestWithParam<FieldCase> {};

TEST_P(AppStateFieldCases, Reads) {
  const auto& c = GetParam();
  auto r = read_app_state_file(c.text);
  if (!c.error) {
    EXPECT_TRUE(r.ok()) << r.error();
  } else {
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Positions point at the last character of the offending token; in {"configVersion":-1} the value
// spans columns 18 to 19, so column 19 is named. Numbers keep their literal text, and a fraction
// or exponent makes them floating point even when integral. A repeated known key fails even with
// an equal value, at the second key's closing quote, column 34. A workspace array needs exactly
// two elements, while the top-level array may be short.
INSTANTIATE_TEST_SUITE_P(
    Reader, AppStateFieldCases,
    ::testing::Values(
        FieldCase{"u32_max", R"({"configVersion":4294967295})", nullptr},
        FieldCase{"u32_over", R"({"configVersion":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        FieldCase{"u32_negative", R"({"configVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        FieldCase{"u32_fraction", R"({"configVersion":1.0})",
                  "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        FieldCase{"u32_exponent", R"({"configVersion":1e0})",
                  "invalid type: floating point `1e0`, expected u32 at line 1 column 20"},
        FieldCase{"u32_string", R"({"configVersion":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 20"},
        FieldCase{"u32_beyond_u64", R"({"configVersion":99999999999999999999999})",
                  "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 40"},
        FieldCase{"version_null_defaults", R"({"configVersion":null})", nullptr},
        FieldCase{"duplicate_equal_values", R"({"configVersion":1,"configVersion":1})",
                  "duplicate field `configVersion` at line 1 column 34"},
        FieldCase{"duplicate_auto_update", R"({"autoUpdate":true,"x":1,"autoUpdate":null})",
                  "duplicate field `autoUpdate` at line 1 column 37"},
        FieldCase{"workspaces_null", R"({"workspaces":null})", "invalid type: null, expected a sequence at line 1 column 18"},
        FieldCase{"workspaces_object", R"({"workspaces":{}})", "invalid type: map, expected a sequence at line 1 column 16"},
        FieldCase{"workspace_missing_name", R"({"workspaces":[{"id":"a"}]})", "missing field `name` at line 1 column 25"},
        FieldCase{"workspace_number_id", R"({"workspaces":[{"id":1,"name":"a"}]})",
                  "invalid type: integer `1`, expected a string at line 1 column 22"},
        FieldCase{"workspace_short_array", R"({"workspaces":[["a"]]})",
                  "invalid length 1, expected struct WorkspaceMeta with 2 elements at line 1 column 20"},
        FieldCase{"workspace_long_array", R"({"workspaces":[["a","b","c"]]})",
                  "invalid length 3, expected struct WorkspaceMeta with 2 elements at line 1 column 28"},
        FieldCase{"workspace_string", R"({"workspaces":["a"]})",
                  "invalid type: string \"a\", expected struct WorkspaceMeta at line 1 column 18"},
        FieldCase{"workspace_duplicate_id", R"({"workspaces":[{"id":"a","id":"b","name":"c"}]})",
                  "duplicate field `id` at line 1 column 29"},
        FieldCase{"auto_update_string", R"({"autoUpdate":"true"})",
                  "invalid type: string \"true\", expected a boolean at line 1 column 20"},
        FieldCase{"auto_update_number", R"({"autoUpdate":1})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
        FieldCase{"current_number", R"({"currentWorkspaceId":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 23"},
        FieldCase{"top_level_string", R"("state")", "invalid type: string \"state\", expected struct AppStateFile at line 1 column 7"},
        FieldCase{"top_level_null", "null", "invalid type: null, expected struct AppStateFile at line 1 column 4"},
        FieldCase{"array_too_long", "[1,null,[],null,null,null,null,8]",
                  "invalid length 8, expected struct AppStateFile with 7 elements at line 1 column 33"}),
    [](const auto& info) { return std::string(info.param.name); });

// For the optional switches, null and absence mean the same thing, and both read as none.
TEST(AppStateReader, NullAndAbsentSwitchesReadAlike) {
  auto a = read_app_state_file(R"({"autoUpdate":null,"autoStartBackend":null})");
  auto b = read_app_state_file("{}");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->autoUpdate, b->autoUpdate);
  EXPECT_EQ(a->autoStartBackend, b->autoStartBackend);
  EXPECT_FALSE(a->autoUpdate);
}

// ---- other file records ---------------------------------------------------------

TEST(PidFileReader, Forms) {
  // Only pid is required; started_by defaults to kLauncherMarker and started_at to 0.
  auto only_pid = read_pid_file_data(R"({"pid": 42})");
  ASSERT_TRUE(only_pid.ok()) << only_pid.error();
  EXPECT_EQ(only_pid->pid, 42u);
  EXPECT_EQ(only_pid->started_by, kLauncherMarker);
  EXPECT_EQ(only_pid->started_at, 0u);

  // started_at takes the full u64 range, up to its maximum of 18446744073709551615.
  auto external = read_pid_file_data(R"({"pid": 1, "started_by": "external", "started_at": 18446744073709551615})");
  ASSERT_TRUE(external.ok()) << external.error();
  EXPECT_EQ(external->started_by, "external");
  EXPECT_EQ(external->started_at, 18446744073709551615ull);

  // A one-element array supplies pid and leaves the other two fields at their defaults.
  auto arr = read_pid_file_data("[7]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->pid, 7u);
  EXPECT_EQ(arr->started_by, kLauncherMarker);

  // Defaults cover absent fields only, so a null started_by is a type error. An empty array fails
  // because pid has no default. The missing pid is reported at the closing brace, column 18.
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"1234", "invalid type: integer `1234`, expected struct PidFileData at line 1 column 4"},
      {"[]", "invalid length 0, expected struct PidFileData with 3 elements at line 1 column 2"},
      {"[1,\"a\",2,3]", "invalid length 4, expected struct PidFileData with 3 elements at line 1 column 11"},
      {R"({"started_by":"x"})", "missing field `pid` at line 1 column 18"},
      {R"({"pid":1,"started_at":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 42"},
      {R"({"pid":1,"started_at":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 24"},
      {R"({"pid":1,"started_at":5.5})", "invalid type: floating point `5.5`, expected u64 at line 1 column 25"},
      {R"({"pid":1,"started_by":null})", "invalid type: null, expected a string at line 1 column 26"},
  };
  for (const auto& b : bad) {
    auto r = read_pid_file_data(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(HeartbeatReader, Forms) {
  // An integer timestamp reads as f64; phase defaults to empty and http_ready to false.
  auto ok = read_heartbeat_file(R"({"pid": 3, "timestamp": 1700000000})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->timestamp, 1700000000.0);
  EXPECT_EQ(ok->phase, "");
  EXPECT_FALSE(ok->http_ready);

  // Keys may come in any order, an exponent timestamp reads, and the unknown "extra" is ignored.
  auto full = read_heartbeat_file(R"({"http_ready": true, "phase": "ready", "timestamp": 1.5e3, "pid": 3, "extra": {}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->timestamp, 1500.0);
  EXPECT_EQ(full->phase, "ready");
  EXPECT_TRUE(full->http_ready);

  auto no_ts = read_heartbeat_file(R"({"pid": 3})");
  ASSERT_FALSE(no_ts.ok());
  // A missing field is reported at the end of the object, column 10 here; with both fields
  // missing, pid is the one named.
  EXPECT_EQ(no_ts.error(), "missing field `timestamp` at line 1 column 10");
  auto none = read_heartbeat_file("{}");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "missing field `pid` at line 1 column 2");
  auto short_arr = read_heartbeat_file("[3]");
  ASSERT_FALSE(short_arr.ok());
  // A one-element array fails because timestamp, the second field, has no default.
  EXPECT_EQ(short_arr.error(), "invalid length 1, expected struct HeartbeatData with 4 elements at line 1 column 3");
  auto ts_string = read_heartbeat_file(R"({"pid": 3, "timestamp": "1"})");
  ASSERT_FALSE(ts_string.ok());
  EXPECT_NE(ts_string.error().find("expected f64"), std::string::npos);
}

TEST(CliConfigReader, Forms) {
  // All four fields are required, whether in object or array form.
  auto ok = read_cli_config_file(R"({"commands":["a","b"],"addToPath":true,"binDir":"/x/bin","installedAt":"170"})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->commands, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok->addToPath);
  EXPECT_EQ(ok->installedAt, "170");

  auto arr = read_cli_config_file(R"([[], false, "b", "1"])");
  ASSERT_TRUE(arr.ok()) << arr.error();

  auto missing = read_cli_config_file(R"({"commands":[],"addToPath":true,"binDir":"b"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `installedAt` at line 1 column 45");
  auto number = read_cli_config_file(R"({"commands":[],"addToPath":true,"binDir":"b","installedAt":170})");
  ASSERT_FALSE(number.ok());
  EXPECT_NE(number.error().find("invalid type: integer `170`, expected a string"), std::string::npos);
  auto short_arr = read_cli_config_file(R"([[], true])");
  ASSERT_FALSE(short_arr.ok());
  EXPECT_NE(short_arr.error().find("invalid length 2, expected struct CliConfig with 4 elements"), std::string::npos);
  // Command items must be strings, so a number inside commands fails.
  auto bad_item = read_cli_config_file(R"({"commands":[1],"addToPath":true,"binDir":"b","installedAt":"1"})");
  ASSERT_FALSE(bad_item.ok());
}

// `added` beside the CliConfig keys: CliConfig reads the file as before, an
// earlier file without it reads as none, a bad one as an error.
TEST(CliConfigReader, WhatWasAdded) {
  // head is a complete CliConfig object left open, so each case can append more keys and its own
  // closing brace.
  const std::string head = R"({"commands":["bv"],"addToPath":true,"binDir":"/b","installedAt":"1")";
  const std::string full = head + R"(,"added":{"startFiles":["/h/.profile"],"pathStore":"/h/e.conf"}})";
  ASSERT_TRUE(read_cli_config_file(full).ok());
  EXPECT_EQ(read_cli_config_file(full)->binDir, "/b");
  auto added = read_cli_added_file(full);
  ASSERT_TRUE(added.ok()) << added.error();
  ASSERT_TRUE(added.value());
  EXPECT_EQ(added.value()->startFiles, (std::vector<std::string>{"/h/.profile"}));
  EXPECT_EQ(added.value()->pathStore, "/h/e.conf");
  // ok is whether read_cli_added_file succeeds, and some is whether it found an added section.
  // Absent, null or the positional four-element form give none. Inside added, startFiles is
  // required while pathStore may be missing, and added also reads as a [startFiles, pathStore]
  // array. A repeated added key fails here, yet read_cli_config_file accepts every case because
  // added is an unknown key to it.
  const struct {
    std::string text;
    bool ok;
    bool some;
  } cases[] = {
      {head + "}", true, false},
      {head + R"(,"added":null})", true, false},
      {R"([["bv"], true, "/b", "1"])", true, false},
      {head + R"(,"added":{"startFiles":[]}})", true, true},
      {head + R"(,"added":[[], null]})", true, true},
      {head + R"(,"added":{"pathStore":"/x"}})", false, false},
      {head + R"(,"added":{"startFiles":[1]}})", false, false},
      {head + R"(,"added":5})", false, false},
      {head + R"(,"added":null,"added":null})", false, false},
  };
  for (const auto& c : cases) {
    auto r = read_cli_added_file(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) { EXPECT_EQ(r.value().has_value(), c.some) << c.text; }
    EXPECT_TRUE(read_cli_config_file(c.text).ok()) << c.text;
  }
}

TEST(RootConfigReader, Forms) {
  // Absent, null, an empty array and [null] all read as no custom root.
  for (const char* text : {"{}", R"({"custom_root":null})", "[]", "[null]"}) {
    auto r = read_root_config_file(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(r->custom_root) << text;
  }
  // An empty string is kept as a set value, not treated as none.
  auto empty = read_root_config_file(R"({"custom_root":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->custom_root, "");
  auto bare = read_root_config_file(R"("/data")");
  ASSERT_FALSE(bare.ok());
  EXPECT_NE(bare.error().find("expected struct RootConfig"), std::string::npos);
}

TEST(EnvEntryReader, FromParsedValue) {
  // read_env_entry takes an already parsed value, so its errors carry no line or column; extra
  // keys such as other are ignored.
  auto extra = read_env_entry(json::parse(R"({"key":"A","value":"1","other":5})"));
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->key, "A");
  EXPECT_EQ(extra->value, "1");
  auto pair = read_env_entry(json::parse(R"(["A","1"])"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->value, "1");

  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"key":"A"})", "missing field `value`"},
      {R"({"key":"A","value":1})", "invalid type: integer `1`, expected a string"},
      {R"(["A","1","2"])", "invalid length 3, expected struct EnvEntry with 2 elements"},
      {R"(["A"])", "invalid length 1, expected struct EnvEntry with 2 elements"},
      {R"("A=1")", "invalid type: string \"A=1\", expected struct EnvEntry"},
  };
  for (const auto& b : bad) {
    auto r = read_env_entry(json::parse(b.text));
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(StrictJson, GenericDocumentSortsKeysAndKeepsLastRepeat) {
  // "b" appears twice and the second value wins; keys come out sorted at every level.
  auto n = sjson::parse(R"({"b":1,"a":{"d":2.5,"c":-3},"b":[true,null,"x"]})");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(sjson::to_generic(n.value()).dump(), R"({"a":{"c":-3,"d":2.5},"b":[true,null,"x"]})");
}

}  // namespace
}  // namespace brivok
