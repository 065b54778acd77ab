/*
 * Pins the exact text the JSON writers produce for the record types, in compact and pretty form,
 * along with the streaming fetch messages. Records become a json value through their conversions
 * and are then printed by to_compact or to_pretty. The golden strings fix key order, null for
 * absent optionals and non-finite numbers, float formatting, string escaping, and the replacement
 * of invalid UTF-8.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "data/records.hpp"
#include "net/fetch.hpp"

namespace brivok {
namespace {

// Converts a record through its json conversion and then prints it compactly, so each golden
// string tests both steps.
template <class T>
std::string compact(const T& v) {
  return to_compact(json(v));
}

TEST(RecordWriters, CompactGoldenStrings) {
  // Output keys follow each record's field order, not alphabetical order, and std::nullopt fields
  // are written as null.
  DiagnosticCheck check{"python", "Python", "fail", "E1", {"a", "b"}, true, std::nullopt};
  DiagnosticEnvironment env{"linux", std::nullopt, "1.2"};
  MigrateEntry entry{"venv", 1.5, true, true};
  // RootDirInfo's fourth member is not written out. A NaN or infinite double field becomes null,
  // the uint8 percent is written as a number, and integral doubles keep .0. The fetch messages
  // nest text under data, escape newline, tab and quote, and leave non-ASCII raw.
  struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"WorkspaceMeta", compact(WorkspaceMeta{"a", "B"}), R"({"id":"a","name":"B"})"},
      {"RootConfig_none", compact(RootConfig{}), R"({"custom_root":null})"},
      {"CliConfig", compact(CliConfig{{"br", "x"}, true, "/b", "17"}),
       R"({"commands":["br","x"],"addToPath":true,"binDir":"/b","installedAt":"17"})"},
      {"CliAdded_none", compact(CliAdded{}), R"({"startFiles":[],"pathStore":null})"},
      {"CliAdded", compact(CliAdded{{"/h/.profile", "/h/.bashrc"}, "/h/e/brivok.conf"}),
       R"({"startFiles":["/h/.profile","/h/.bashrc"],"pathStore":"/h/e/brivok.conf"})"},
      {"PidFileData", compact(PidFileData{7, "external", 18446744073709551615ull}),
       R"({"pid":7,"started_by":"external","started_at":18446744073709551615})"},
      {"HeartbeatData", compact(HeartbeatData{1, 12.0, "ready", true}),
       R"({"pid":1,"timestamp":12.0,"phase":"ready","http_ready":true})"},
      {"EnvEntry", compact(EnvEntry{"K", "V"}), R"({"key":"K","value":"V"})"},
      {"WorkspaceInfo", compact(WorkspaceInfo{"a", "A", "/r/workspaces/a", true}),
       R"({"id":"a","name":"A","path":"/r/workspaces/a","isCurrent":true})"},
      {"PlatformInfo", compact(PlatformInfo{"linux", "x86_64", "/h", "/h/.brivok"}),
       R"({"os":"linux","arch":"x86_64","homeDir":"/h","brivokRootDir":"/h/.brivok"})"},
      {"RootDirInfo_none", compact(RootDirInfo{"/d", "/c", std::nullopt, {}}),
       R"({"defaultRoot":"/d","currentRoot":"/c","customRoot":null})"},
      {"RootDirInfo_custom", compact(RootDirInfo{"/d", "/c", "/c", {}}),
       R"({"defaultRoot":"/d","currentRoot":"/c","customRoot":"/c"})"},
      {"MigrateEntry", compact(entry), R"({"name":"venv","sizeMb":1.5,"existsAtTarget":true,"isDir":true})"},
      {"MigratePreflight_empty", compact(MigratePreflight{"/s", 0.0, "/t", std::nan(""), {}, false, "why"}),
       R"({"sourcePath":"/s","sourceSizeMb":0.0,"targetPath":"/t","targetFreeMb":null,"entries":[],"canMigrate":false,"reason":"why"})"},
      {"MigratePreflight_entry", compact(MigratePreflight{"/s", 100.0, "/t", 2.25, {entry}, true, ""}),
       R"({"sourcePath":"/s","sourceSizeMb":100.0,"targetPath":"/t","targetFreeMb":2.25,"entries":[{"name":"venv","sizeMb":1.5,"existsAtTarget":true,"isDir":true}],"canMigrate":true,"reason":""})"},
      {"EnvironmentCheck", compact(EnvironmentCheck{"/r", true, false, true, std::nullopt, "1.26.8", {}, 42, {"c"}}),
       R"({"brivokRoot":"/r","hasOldVenv":true,"hasOldRuntime":false,"hasOldWorkspaces":true,"oldVersion":null,"currentVersion":"1.26.8","runningProcesses":[],"diskUsageMb":42,"conflicts":["c"]})"},
      {"CliStatus", compact(CliStatus{{}, false, "/b"}), R"({"registeredCommands":[],"inPath":false,"binDir":"/b"})"},
      {"PythonCandidate", compact(PythonCandidate{{"py", "-3"}, "Python 3.11.2", true}),
       R"({"command":["py","-3"],"versionText":"Python 3.11.2","isUsable":true})"},
      {"BundledPythonInfo", compact(BundledPythonInfo{{"/p/python"}, "/p/python", "/p", "a.tgz", "t1"}),
       R"({"pythonCommand":["/p/python"],"pythonPath":"/p/python","installDir":"/p","assetName":"a.tgz","tag":"t1"})"},
      {"DiagnosticCheck", compact(check),
       R"({"id":"python","title":"Python","status":"fail","code":"E1","evidence":["a","b"],"autoFix":true,"fixHint":null})"},
      {"DiagnosticEnvironment", compact(env), R"({"platform":"linux","bundledPythonPath":null,"brivokVersion":"1.2"})"},
      {"PythonDiagnosticReport", compact(PythonDiagnosticReport{"ok", {}, env, "t", "g"}),
       R"({"summary":"ok","contracts":[],"environment":{"platform":"linux","bundledPythonPath":null,"brivokVersion":"1.2"},"traceId":"t","generatedAt":"g"})"},
      {"ProcessInfo", compact(ProcessInfo{4294967295u, "python -m x"}), R"({"pid":4294967295,"cmd":"python -m x"})"},
      {"BackendAvailability", compact(BackendAvailability{false, true, "/v/bin/python", "/i/srv", "/v/bin/python"}),
       R"({"bundled":false,"venvReady":true,"exePath":"/v/bin/python","bundledChecked":"/i/srv","venvChecked":"/v/bin/python"})"},
      {"TextFileContent", compact(TextFileContent{"/l", "x\ny", true}), R"({"path":"/l","content":"x\ny","truncated":true})"},
      {"ServiceStatus_no_heartbeat", compact(ServiceStatus{false, std::nullopt, "/run/p", "", std::nullopt, std::nullopt}),
       R"({"running":false,"pid":null,"pidFile":"/run/p","heartbeatPhase":"","heartbeatStale":null,"heartbeatAgeSecs":null})"},
      {"ServiceStatus_heartbeat", compact(ServiceStatus{true, 12u, "/run/p", "serving", false, 3.0}),
       R"({"running":true,"pid":12,"pidFile":"/run/p","heartbeatPhase":"serving","heartbeatStale":false,"heartbeatAgeSecs":3.0})"},
      {"ServiceStatus_nan_age", compact(ServiceStatus{true, 1u, "p", "x", true, std::numeric_limits<double>::infinity()}),
       R"({"running":true,"pid":1,"pidFile":"p","heartbeatPhase":"x","heartbeatStale":true,"heartbeatAgeSecs":null})"},
      {"PipInstallEvent_line", compact(PipInstallEvent{"line", std::nullopt, std::nullopt, "Collecting x"}),
       R"({"kind":"line","stage":null,"percent":null,"text":"Collecting x"})"},
      {"PipInstallEvent_stage", compact(PipInstallEvent{"stage", "install", std::uint8_t{100}, std::nullopt}),
       R"({"kind":"stage","stage":"install","percent":100,"text":null})"},
      {"fetch_chunk", net::fetch_chunk_message("a\n\t\"中"), R"({"event":"chunk","data":{"text":"a\n\t\"中"}})"},
      {"fetch_done", net::fetch_done_message(), R"({"event":"done"})"},
      {"fetch_error", net::fetch_error_message("boom"), R"({"event":"error","data":{"message":"boom"}})"},
      {"empty_list_answer", to_compact(json::array()), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordWriters, FloatForms) {
  // Integral values keep a trailing .0. Large and small magnitudes use exponent form with a signed
  // exponent of at least two digits, such as 1e+300 and 1.25e-07. NaN and both infinities print
  // null.
  struct {
    double v;
    const char* want;
  } cases[] = {
      {12.0, "12.0"},  {0.0, "0.0"},   {1.5, "1.5"},   {0.1, "0.1"},
      {-3.0, "-3.0"},  {1e300, "1e+300"}, {1.25e-7, "1.25e-07"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(f64_json(c.v)), c.want) << c.v;
    if (std::isfinite(c.v)) {
      // Each finite output must parse back to the identical double, so the printed forms lose no
      // precision.
      EXPECT_EQ(json::parse(c.want).get<double>(), c.v);  // reads back the same
    }
  }
}

TEST(RecordWriters, TextEscapes) {
  std::string all;
  // Builds every control byte from 0x00 to 0x1F, then adds quote, backslash, slash, DEL and
  // multibyte characters.
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\"\\/\x7f" "é中😀";
  EXPECT_EQ(to_compact(json(all)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f" "é中😀\"");
}

TEST(RecordWriters, PrettyFormOfADiagnosticReport) {
  PythonDiagnosticReport r{"bad", {DiagnosticCheck{"a", "A", "pass", "OK", {}, false, "hint"}},
                           DiagnosticEnvironment{"linux", "/p", std::nullopt}, "t", "g"};
  // The pretty form indents two spaces per level, puts a space after each colon, and keeps an
  // empty array as [].
  EXPECT_EQ(to_pretty(json(r)),
            "{\n"
            "  \"summary\": \"bad\",\n"
            "  \"contracts\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"title\": \"A\",\n"
            "      \"status\": \"pass\",\n"
            "      \"code\": \"OK\",\n"
            "      \"evidence\": [],\n"
            "      \"autoFix\": false,\n"
            "      \"fixHint\": \"hint\"\n"
            "    }\n"
            "  ],\n"
            "  \"environment\": {\n"
            "    \"platform\": \"linux\",\n"
            "    \"bundledPythonPath\": \"/p\",\n"
            "    \"brivokVersion\": null\n"
            "  },\n"
            "  \"traceId\": \"t\",\n"
            "  \"generatedAt\": \"g\"\n"
            "}");
  // An empty object prints as {} with no inner newline.
  EXPECT_EQ(to_pretty(json::object()), "{}");
  EXPECT_EQ(to_pretty(json(CliConfig{{}, false, "b", "1"})),
            "{\n  \"commands\": [],\n  \"addToPath\": false,\n  \"binDir\": \"b\",\n  \"installedAt\": \"1\"\n}");
  EXPECT_EQ(to_pretty(json(PidFileData{5, kLauncherMarker, 9})),
            std::string("{\n  \"pid\": 5,\n  \"started_by\": \"") + kLauncherMarker + "\",\n  \"started_at\": 9\n}");
}

TEST(RecordWriters, InvalidUtf8InATextIsReplaced) {
  // The invalid byte 0xFF is written as U+FFFD in UTF-8, and the text around it is kept.
  EXPECT_EQ(to_compact(json(std::string("a\xFF" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace brivok
