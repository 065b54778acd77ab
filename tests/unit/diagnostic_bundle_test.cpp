// The diagnostic bundle: which files land under which names, the budgets of
// the trace folders, the archive's place, and masked secrets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "data/diagnostic_bundle.hpp"
#include "data/paths.hpp"
#include "data/secret_mask.hpp"
#include "test_util.hpp"
#include "zip_test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::TempRoot;
using test::write_text;

// Writes `size` bytes and sets the modification time `age` seconds back.
void write_aged(const fs::path& p, size_t size, int age) {
  write_text(p, std::string(size, 'x'));
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// Maps each entry name to its bytes, so a later entry with the same name would overwrite an
// earlier one and the archive's order is lost; tests that check order use test::zip_names instead.
std::map<std::string, std::string> entries(const fs::path& zip) {
  std::map<std::string, std::string> m;
  for (auto& i : test::read_zip(zip)) m[i.name] = i.data;
  return m;
}

// Members are built in declaration order, so root_ exists before XDG_CONFIG_HOME is overridden,
// and they are torn down in reverse order when each test ends.
class BundleTest : public ::testing::Test {
 protected:
  // Sends the args through test::invoke under the command name; the Recorded result carries ok and
  // either the returned value or the error text.
  test::Recorded run(const json& args) { return test::invoke("export_diagnostic_bundle", args); }
  TempRoot root_;
  test::ScopedEnv no_xdg_{"XDG_CONFIG_HOME", nullptr};
};

TEST_F(BundleTest, EntriesInOrderWithTheirNames) {
  const fs::path ws = resolve_workspace_dir("w");
  const fs::path data = ws / "data";
  write_text(ws / "logs" / "a" / "b.log", "nested");
  write_text(ws / "logs" / "top.log", "top");
  write_text(data / "llm_debug" / "req.json", "{}");
  write_text(data / "orgs" / "deep" / "o.json", "org");
  write_text(data / "runtime_state.json", "rs");
  write_text(data / "backend.heartbeat", "hb");
  write_text(data / "sessions" / "sessions.json", "ss");
  write_text(data / "scheduler" / "executions.json", "ex");
  // This path is a directory, not a file, so it must be left out of the archive.
  mkdir((data / "sub_agent_states.json").c_str(), 0755);  // a folder: not taken
  const fs::path logs = resolve_logs_dir();
  write_text(logs / "frontend.log", "fe");
  write_text(logs / "crash.log", "cr");
  // Only .log files directly in the logs folder whose names start with "onboarding-" are taken:
  // the empty suffix here still matches, the .txt file does not, and the file in sub/ is not
  // searched.
  write_text(logs / "onboarding-.log", "ob");
  write_text(logs / "onboarding-a.txt", "no");
  write_text(logs / "sub" / "onboarding-x.log", "no");
  // Neither "out" nor "deeper" exists yet, so the export must create the missing parent folders.
  const fs::path dest = root_.root() / "out" / "deeper" / "bundle.zip";

  // The success value is the archive path that was written.
  auto r = run({{"workspaceId", "w"}, {"systemInfoJson", R"({"os":"linux"})"}, {"destPath", dest.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, dest.string());
  auto names = test::zip_names(dest);
  // The two workspace log entries come first, but their order between themselves is not checked,
  // so they are sorted before comparing; every entry after them must match exactly.
  std::vector<std::string> logs_part(names.begin(), names.begin() + 2);
  std::sort(logs_part.begin(), logs_part.end());
  EXPECT_EQ(logs_part, (std::vector<std::string>{"logs/a/b.log", "logs/top.log"}));
  // The names are renamed as they are stored: data files go under state/,
  // scheduler/executions.json becomes state/scheduler_executions.json, sessions/sessions.json
  // becomes state/sessions.json, the global logs go under global_logs/, and system-info.json comes
  // last.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"llm_debug/req.json", "orgs/deep/o.json", "state/runtime_state.json",
                                      "state/backend.heartbeat", "state/sessions.json",
                                      "state/scheduler_executions.json", "global_logs/frontend.log",
                                      "global_logs/crash.log", "global_logs/onboarding-.log", "system-info.json"}));
  auto m = entries(dest);
  EXPECT_EQ(m["logs/a/b.log"], "nested");
  EXPECT_EQ(m["state/scheduler_executions.json"], "ex");
  EXPECT_EQ(m["system-info.json"], R"({"os":"linux"})");
  // Only the archive in its folder, private to the user.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
  // Checks the permission bits on the finished archive.
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BundleTest, BudgetsTakeNewestFirstAndSkipWhatDoesNotFit) {
  const fs::path data = resolve_workspace_dir("w") / "data";
  // traces: 2 MiB budget; the middle file does not fit after the newest.
  write_aged(data / "traces" / "newest", 1572864, 10);
  // The newest file (1572864 bytes) fits in the 2097152-byte budget. Adding this 1048576-byte file
  // would make 2621440, so it is skipped. The oldest file then brings the total to 1992294, which
  // fits.
  write_aged(data / "traces" / "middle", 1048576, 20);
  write_aged(data / "traces" / "oldest", 419430, 30);
  // retrospects: 1 MiB budget, filled exactly.
  write_aged(data / "retrospects" / "a", 524288, 10);
  write_aged(data / "retrospects" / "b", 524288, 20);
  // failure_analysis: 1 MiB, a single file above the budget.
  write_aged(data / "failure_analysis" / "huge", 1048577, 10);
  const fs::path dest = root_.root() / "b.zip";
  auto r = run({{"workspaceId", "w"}, {"destPath", dest.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Within each folder the entries appear newest first, and a skipped file does not stop older
  // ones from being taken.
  EXPECT_EQ(test::zip_names(dest), (std::vector<std::string>{"traces/newest", "traces/oldest", "retrospects/a",
                                                             "retrospects/b"}));
  // A file that fits is stored whole, not cut to the remaining budget.
  EXPECT_EQ(entries(dest)["traces/oldest"].size(), 419430u);
}

TEST_F(BundleTest, SystemInfoAndMissingWorkspace) {
  write_text(resolve_logs_dir() / "crash.log", "cr");
  struct Case {
    json info;  // absent when discarded
    bool has_entry;
  } cases[] = {{json(), false}, {json(nullptr), false}, {json(""), true}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dest = root_.root() / ("s" + std::to_string(n++) + ".zip");
    json args = {{"workspaceId", "nofolder"}, {"destPath", dest.string()}};
    // n was incremented when dest was built, so this skips only the first case.
    if (n != 1) args["systemInfoJson"] = c.info;
    auto r = run(args);
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto m = entries(dest);
    // The workspace "nofolder" has no folder, so only the global crash log is expected.
    std::map<std::string, std::string> want = {{"global_logs/crash.log", "cr"}};
    if (c.has_entry) want["system-info.json"] = "";
    EXPECT_EQ(m, want) << n;
  }
  // Exporting for a workspace with no folder must not create one.
  EXPECT_FALSE(fs::exists(resolve_workspace_dir("nofolder")));
}

TEST_F(BundleTest, Destinations) {
  write_text(resolve_logs_dir() / "crash.log", "new");
  // An existing archive is replaced.
  const fs::path existing = root_.root() / "old.zip";
  // Seeds the destination with an unrelated entry, to show that the file is overwritten rather
  // than appended to.
  test::write_zip(existing, {{"stale.txt", "old"}});
  auto r = run({{"workspaceId", "w"}, {"destPath", existing.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(test::zip_names(existing), std::vector<std::string>{"global_logs/crash.log"});

  // Default: the Downloads folder of the home, created when missing.
  r = run({{"workspaceId", "w"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  fs::path made = r.value.get<std::string>();
  EXPECT_EQ(made.parent_path(), root_.home() / "Downloads");
  // The default name is the fixed prefix followed by digits and .zip.
  EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex(R"(brivok-diagnostic-\d+\.zip)")));
  EXPECT_EQ(test::zip_names(made), std::vector<std::string>{"global_logs/crash.log"});

  // Failures.
  const fs::path folder = root_.root() / "afolder";
  fs::create_directories(folder / "inside");
  // A plain file used as a parent makes the destination's folder impossible to create.
  write_text(root_.root() / "plain", "x");
  struct Case {
    json dest;
    const char* prefix;
  } cases[] = {
      {"", "Failed to create zip file: "},
      {folder.string(), "Failed to create zip file: "},
      {(root_.root() / "plain" / "x.zip").string(), "Cannot create directory: "},
      {(root_.root() / "x.zip").string(), nullptr},
  };
  for (const auto& c : cases) {
    // A case without a prefix uses a workspace id that climbs out of its folder, so the request
    // must fail on the id before anything is written.
    auto res = run({{"workspaceId", c.prefix ? "w" : "../w"}, {"destPath", c.dest}});
    ASSERT_FALSE(res.ok) << c.dest;
    const std::string text = res.value.get<std::string>();
    // rfind with position 0 only matches at the start, so this tests that the error text begins
    // with the expected prefix.
    EXPECT_EQ(text.rfind(c.prefix ? c.prefix : "invalid workspace id", 0), 0u) << text;
  }
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  // The rejected workspace id leaves no archive behind.
  EXPECT_FALSE(fs::exists(root_.root() / "x.zip"));
}

TEST_F(BundleTest, FifoInTheLogsDoesNotBlock) {
  const fs::path ws_logs = resolve_workspace_dir("w") / "logs";
  fs::create_directories(ws_logs);
  // No process ever writes to this FIFO, so opening it for reading in blocking mode would hang the
  // export.
  ASSERT_EQ(::mkfifo((ws_logs / "pipe").c_str(), 0644), 0);
  write_text(ws_logs / "real.log", "r");
  const fs::path dest = root_.root() / "f.zip";
  auto r = run({{"workspaceId", "w"}, {"destPath", dest.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto m = entries(dest);
  // The FIFO is still listed, but with empty content, and the regular file beside it is stored
  // normally.
  EXPECT_EQ(m["logs/pipe"], "");
  EXPECT_EQ(m["logs/real.log"], "r");
}

TEST_F(BundleTest, SecretsAreMaskedInEveryEntry) {
  const fs::path ws = resolve_workspace_dir("w");
  write_text(ws / "logs" / "app.log", "start OPENAI_API_KEY=sk-live-abcdefghijklmnop port=18901\n");
  write_text(ws / "data" / "llm_debug" / "r.json",
             R"({"headers":{"Authorization":"Bearer tok123456789"},"api_key":"k-1","max_tokens":4096})");
  write_text(resolve_logs_dir() / "onboarding-x.log", "app_secret: s3cr3t\n");
  const fs::path dest = root_.root() / "m.zip";
  auto r = run({{"workspaceId", "w"}, {"systemInfoJson", R"({"env":{"FEISHU_APP_SECRET":"xyz"}})"},
                {"destPath", dest.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto m = entries(dest);
  // Only the value after the key is replaced; the key, the surrounding text and unrelated numbers
  // such as the port stay as they were.
  EXPECT_EQ(m["logs/app.log"], "start OPENAI_API_KEY=*** port=18901\n");
  EXPECT_EQ(m["llm_debug/r.json"], R"({"headers":{"Authorization":"Bearer ***"},"api_key":"***","max_tokens":4096})");
  EXPECT_EQ(m["global_logs/onboarding-x.log"], "app_secret: ***\n");
  // The system info string passed in the arguments is masked too, not only the files read from
  // disk.
  EXPECT_EQ(m["system-info.json"], R"({"env":{"FEISHU_APP_SECRET":"***"}})");
}

TEST(SecretMask, Forms) {
  // The later cases show what is left alone: names that merely contain "token" or "key"
  // (max_tokens, tokenizer, monkey, keyboard), and non-string or empty JSON values. The sk- case
  // keeps its prefix and masks the rest.
  const std::pair<std::string, std::string> cases[] = {
      {"API_KEY=abc", "API_KEY=***"},
      {"export TELEGRAM_BOT_TOKEN='12:AA-bb'\n", "export TELEGRAM_BOT_TOKEN='***'\n"},
      {R"({"apiKey": "v", "name": "n"})", R"({"apiKey": "***", "name": "n"})"},
      {R"({"access_token":"a\"b","x":1})", R"({"access_token":"***","x":1})"},
      {"password = hunter2;", "password = ***;"},
      {"GET /v1?api_key=zz&q=1", "GET /v1?api_key=***&q=1"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"curl -H 'authorization: Basic dXNlcjpw'", "curl -H 'authorization: Basic ***'"},
      {"key sk-abcdefghijklmnopqrstu used", "key sk-*** used"},
      {"max_tokens=4096 prompt_tokens: 12 tokenizer=cl100k", "max_tokens=4096 prompt_tokens: 12 tokenizer=cl100k"},
      {R"({"token": null, "secret": true, "password": ""})", R"({"token": null, "secret": true, "password": ""})"},
      {"monkey=banana keyboard=qwerty", "monkey=banana keyboard=qwerty"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_secrets(in), want) << in;
  // The length of 15 keeps the embedded NUL. Text that contains a NUL is returned unchanged, even
  // though it contains a key.
  const std::string binary("API_KEY=abc\0xyz", 15);
  EXPECT_EQ(mask_secrets(binary), binary);
}

// Text fed in pieces comes out as the whole text would, wherever it is cut.
TEST(SecretMask, PiecesMaskLikeTheWhole) {
  // The fourth text ends right after "secret=", which tests a key with no value at the very end of
  // the input.
  const std::string texts[] = {
      "start OPENAI_API_KEY=sk-live-abcdefghijklmnop port=18901\n",
      R"({"headers":{"Authorization":"Bearer tok123456789"},"api_key":"k-1","max_tokens":4096})",
      "curl -H 'authorization: Basic dXNlcjpw' && password = hunter2;\nkey sk-abcdefghijklmnopqrstu used\n",
      "GET /v1?api_key=zz&q=1 token: \"a\\\"b\" secret=",
      "plain words only, no key at all",
  };
  for (const auto& text : texts) {
    const std::string want = mask_secrets(text);
    // cut runs from 0 through size inclusive, so an empty first piece and an empty second piece
    // are both tried.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // A fresh stream for each cut, so no held-back text carries over from the previous attempt.
      SecretMaskStream m;
      std::string out;
      m.feed(std::string_view(text).substr(0, cut), out);
      m.feed(std::string_view(text).substr(cut), out);
      // finish writes out whatever the stream was still holding back while it waited for more
      // input.
      m.finish(out);
      EXPECT_EQ(out, want) << text << " cut at " << cut;
    }
    SecretMaskStream bytewise;
    std::string out;
    for (char c : text) bytewise.feed(std::string_view(&c, 1), out);
    bytewise.finish(out);
    EXPECT_EQ(out, want) << text << " byte by byte";
  }
}

// Files go in piece by piece (1 MiB): a secret across a piece boundary is
// still masked; a NUL anywhere keeps the whole file as it is.
TEST_F(BundleTest, LargeLogsAreMaskedAcrossPieces) {
  const fs::path ws_logs = resolve_workspace_dir("w") / "logs";
  const size_t piece = 1 << 20;
  // The newline is at offset piece-10 and API_KEY= fills piece-9 through piece-2, so the value
  // starts at piece-1 and runs across the 1 MiB boundary.
  std::string big(piece - 10, 'a');
  big += "\nAPI_KEY=abcdefghijkl tail\n";
  big += std::string(piece, 'b');
  write_text(ws_logs / "big.log", big);
  // The key at offset 50 is in the first piece and the NUL at piece+20 is in the second. The NUL
  // is found only after the first piece has been read, yet the whole file must still come out
  // unmasked.
  std::string bin(piece + 100, 'c');
  bin.replace(50, 12, "API_KEY=abc\n");
  bin[piece + 20] = '\0';
  write_text(ws_logs / "bin.log", bin);
  const fs::path dest = root_.root() / "big.zip";
  auto r = run({{"workspaceId", "w"}, {"destPath", dest.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto m = entries(dest);
  EXPECT_EQ(m["logs/big.log"], mask_secrets(big));
  EXPECT_NE(m["logs/big.log"].find("\nAPI_KEY=*** tail\n"), std::string::npos);
  EXPECT_EQ(m["logs/bin.log"], bin);
}

}  // namespace
}  // namespace brivok
