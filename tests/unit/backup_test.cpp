// Workspace backups: the backend route first, the local ZIP writer and
// unpacker when nothing answers, and the unpacker's refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "backend_test_util.hpp"
#include "data/backup.hpp"
#include "data/paths.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "py_fixture.hpp"
#include "test_util.hpp"
#include "zip_test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::TempDir;
using test::TempRoot;
using test::write_text;
using test::ZipItem;

// The fake backend serving in a workspace folder; its backup answers follow
// fake_backend.json, read on every request. Constructed once it listens.
class FakeBackend {
 public:
  // The .env port and an empty knobs file exist before the spawn, so the first request already
  // finds both.
  FakeBackend(const fs::path& ws, std::uint16_t port) : ws_(ws) {
    write_text(ws / ".env", "API_PORT=" + std::to_string(port) + "\n");
    knobs(json::object());
    pid_ = test::spawn_fake_backend(ws);
  }
  // Killed and reaped, so no fake backend outlives its test case.
  ~FakeBackend() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // Rewriting the file changes the next answer without restarting the backend.
  void knobs(const json& k) { write_text(ws_ / "fake_backend.json", k.dump()); }

 private:
  fs::path ws_;
  pid_t pid_ = -1;
};

std::set<std::string> names_set(const fs::path& zip) {
  // Duplicate entry names collapse into one.
  auto v = test::zip_names(zip);
  return {v.begin(), v.end()};
}

// ---- Timestamps and rules -------------------------------------------------------

TEST(BackupTimestamp, CalendarAndPadding) {
  // -5 clamps to the epoch; 951782400 is the leap day of 2000 (divisible by 400); 4107542400 falls
  // on 1 March 2100 because 2100 is not a leap year; the other cases check zero padding of each
  // field.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "19700101_000000"},          {-5, "19700101_000000"},         {951782400, "20000229_000000"},
      {4107542400, "21000301_000000"}, {1710408605, "20240314_093005"}, {1709164799, "20240228_235959"}};
  for (auto [secs, want] : cases) EXPECT_EQ(format_compact_timestamp(secs), want) << secs;
  // Without an argument the current time is formatted, so only the shape is checked.
  EXPECT_TRUE(std::regex_match(format_compact_timestamp(), std::regex(R"(\d{8}_\d{6})")));
}

// The cases show whole folder components are matched: identity/runtime is left out but
// identity/runtimeX kept, data/memory only with userdata but data/memoryx never. Logs matches
// case-insensitively, node_modules is left out only at the top, agent.db-wal never, and data files
// outside the listed ones are dropped.
TEST(BackupRules, InclusionByRelativeName) {
  struct Case {
    const char* name;
    bool plain, userdata, media;  // included with no switch / userdata only / media only
  } cases[] = {
      {".env", true, true, true},
      {"identity/SOUL.md", true, true, true},
      {"identity/runtime/agent.core.md", false, false, false},
      {"identity/runtimeX/a.md", true, true, true},
      {"logs/app.log", false, false, false},
      {"Logs/app.log", false, false, false},
      {"data/temp/x", false, false, false},
      {"data/llm_endpoints.json", true, true, true},
      {"data/backend.heartbeat", false, false, false},
      {"package.json", false, false, false},
      {"skills/x/node_modules/y.js", true, true, true},
      {"node_modules/y.js", false, false, false},
      {"data/memory/a.json", false, true, false},
      {"data/memoryx/a.json", false, false, false},
      {"data/agent.db", false, true, false},
      {"data/agent.db-wal", false, false, false},
      {"data/media/p.png", false, false, true},
      {"data/other.json", false, false, false},
      {"data/sessions/s.json", true, true, true},
      {"mcps/a.json", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_includes(c.name, false, false), c.plain) << c.name;
    EXPECT_EQ(backup_includes(c.name, true, false), c.userdata) << c.name;
    EXPECT_EQ(backup_includes(c.name, false, true), c.media) << c.name;
  }
}

TEST(BackupWalk, FolderLinkCycleEnds) {
  TempDir d;
  fs::create_directories(d.path() / "a" / "b");
  write_text(d.path() / "a" / "b" / "f.txt", "x");
  // The link a/b/loop points back to a, so a walk that follows links without stopping would never
  // end.
  fs::create_directory_symlink(d.path() / "a", d.path() / "a" / "b" / "loop");
  std::vector<fs::path> list;
  collect_files_recursive(d.path(), list);
  int files = 0;
  for (auto& p : list) files += p.filename() == "f.txt";
  // f.txt may also be reached once through the link, so only at least one copy is required.
  EXPECT_GE(files, 1);
  // A small bound is enough to prove the cycle was cut.
  EXPECT_LE(list.size(), 10u);
  // A folder comes before its contents.
  auto pos = [&](const fs::path& p) { return std::find(list.begin(), list.end(), p) - list.begin(); };
  EXPECT_LT(pos(d.path() / "a"), pos(d.path() / "a" / "b"));
  EXPECT_LT(pos(d.path() / "a" / "b"), pos(d.path() / "a" / "b" / "f.txt"));
}

// ---- Local export ---------------------------------------------------------------

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = resolve_workspace_dir("w");
    const char* files[] = {".env", "identity/SOUL.md", "identity/runtime/agent.core.md", "logs/app.log",
                           "Logs/app.log", "data/temp/x", "data/memory/a.json", "data/media/p.png",
                           "data/other.json", "skills/x/node_modules/y.js", "data/agent.db", "data/agent.db-wal",
                           "package.json", "data/backend.heartbeat"};
    // Each file holds "content of " plus its own name, so a test can check any entry's data from
    // its name alone.
    for (auto f : files) write_text(ws_ / f, std::string("content of ") + f);
  }
  // With ok given the caller judges the outcome; without it a failed export fails the test here.
  json invoke_export(const fs::path& out, bool userdata, bool media, std::uint16_t port, bool* ok = nullptr) {
    auto r = test::invoke("export_workspace_backup", {{"workspaceId", "w"},
                                                      {"outputDir", out.string()},
                                                      {"includeUserdata", userdata},
                                                      {"includeMedia", media},
                                                      {"apiPort", port}});
    if (ok) *ok = r.ok;
    else EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  TempRoot root_;
  fs::path ws_;
};

// Files larger than a copy piece (1 MiB) and of odd sizes arrive whole;
// an empty file too.
TEST_F(BackupTest, LocalExportCopiesLargeFilesWhole) {
  std::string big;
  // Lines are added until the text passes 3 MiB plus 17 bytes, spanning several 1 MiB pieces with
  // an odd tail; the multibyte characters, quotes and backslashes check the bytes pass unchanged.
  for (int i = 0; big.size() < (3u << 20) + 17; ++i) big += "line " + std::to_string(i) + " 会话 \"q\" \\\n";
  write_text(ws_ / "identity" / "big.md", big);
  write_text(ws_ / "identity" / "empty.md", "");
  json a = invoke_export(root_.root() / "out", false, false, test::free_port());
  std::map<std::string, std::string> got;
  for (auto& i : test::read_zip(a["path"].get<std::string>())) got[i.name] = i.data;
  EXPECT_EQ(got["identity/big.md"].size(), big.size());
  EXPECT_TRUE(got["identity/big.md"] == big);
  EXPECT_TRUE(got.count("identity/empty.md"));
  EXPECT_EQ(got["identity/empty.md"], "");
  // Five files: the three plain ones of SetUp plus big.md and empty.md.
  EXPECT_EQ(json::parse(got["manifest.json"])["file_count"], 5);
}

// An export into a folder inside the workspace leaves out the archive being
// written (its temporary file) and the backups made there before.
TEST_F(BackupTest, ExportIntoTheWorkspaceLeavesOutItsOwnArchives) {
  const fs::path out = ws_ / "skills" / "backups";
  write_text(out / "brivok-backup-w-20200101_000000.zip", "an earlier backup");
  write_text(out / "notes.md", "kept");
  // The second export runs with the first one's archive already in the folder, so it must leave
  // that out as well.
  json first = invoke_export(out, false, false, test::free_port());
  json second = invoke_export(out, false, false, test::free_port());
  for (const json* a : {&first, &second}) {
    auto names = names_set((*a)["path"].get<std::string>());
    EXPECT_EQ(names.count("skills/backups/notes.md"), 1u);
    // Neither the earlier backup, this run's archive nor its temporary file may appear.
    for (const auto& n : names) EXPECT_EQ(n.find("brivok-backup-"), std::string::npos) << n;
  }
}

TEST_F(BackupTest, LocalExportWithoutBackendFollowsTheSwitches) {
  struct Case {
    bool userdata, media;
    std::set<std::string> extra;
  } cases[] = {
      {false, false, {}},
      {true, false, {"data/memory/a.json", "data/agent.db"}},
      {false, true, {"data/media/p.png"}},
      {true, true, {"data/memory/a.json", "data/agent.db", "data/media/p.png"}},
  };
  // A free port with no listener makes the backend route fail, so every case takes the local path.
  const std::uint16_t port = test::free_port();  // nobody listens
  int n = 0;
  for (const auto& c : cases) {
    // The nested folder does not exist yet, so the export must create its parents.
    fs::path out = root_.root() / ("out" + std::to_string(n++)) / "nested";
    json a = invoke_export(out, c.userdata, c.media, port);
    ASSERT_TRUE(a.is_object()) << a.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "path", "size_bytes", "status"}));
    EXPECT_EQ(a["status"], "ok");
    const std::string filename = a["filename"];
    EXPECT_TRUE(std::regex_match(filename, std::regex(R"(brivok-backup-w-\d{8}_\d{6}\.zip)"))) << filename;
    fs::path zip = a["path"].get<std::string>();
    EXPECT_EQ(zip, out / filename);
    EXPECT_EQ(a["size_bytes"].get<std::uint64_t>(), fs::file_size(zip));
    // Only the archive is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    auto items = test::read_zip(zip);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().name, "manifest.json");
    // Always included: the plain files of SetUp that pass backup_includes with no switch.
    std::set<std::string> want = {".env", "identity/SOUL.md", "skills/x/node_modules/y.js"};
    want.insert(c.extra.begin(), c.extra.end());
    std::set<std::string> got;
    // The last item is the manifest, so the loop stops one short of it.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      got.insert(items[i].name);
      EXPECT_EQ(items[i].data, "content of " + items[i].name);
    }
    EXPECT_EQ(got, want);
    json m = json::parse(items.back().data);
    std::vector<std::string> mkeys;
    for (auto& [k, v] : m.items()) mkeys.push_back(k);
    EXPECT_EQ(mkeys, (std::vector<std::string>{"created_at", "file_count", "format_version", "include_media",
                                               "include_userdata", "workspace_id"}));
    EXPECT_EQ(m["file_count"], want.size());
    EXPECT_EQ(m["format_version"], 1);
    EXPECT_EQ(m["include_media"], c.media);
    EXPECT_EQ(m["include_userdata"], c.userdata);
    EXPECT_EQ(m["workspace_id"], "w");
    // Comparing the raw text with dump(2) pins the manifest's exact formatting.
    EXPECT_EQ(items.back().data, m.dump(2));  // two-space indent, no final line break
  }
}

TEST_F(BackupTest, UnreadableFileLeavesNoEntryAndIsNotCounted) {
  // A regular file nobody may read, root included: a write-only /proc entry.
  fs::create_symlink("/proc/sys/vm/compact_memory", ws_ / "identity" / "locked.md");
  json a = invoke_export(root_.root() / "out", false, false, test::free_port());
  auto names = names_set(a["path"].get<std::string>());
  EXPECT_EQ(names.count("identity/locked.md"), 0u);
  auto items = test::read_zip(a["path"].get<std::string>());
  // Three: only the plain files of SetUp; the unreadable one is neither written nor counted.
  EXPECT_EQ(json::parse(items.back().data)["file_count"], 3);
}

TEST_F(BackupTest, LocalExportErrors) {
  const std::uint16_t port = test::free_port();
  // A regular file as a parent makes creating blocker/sub fail.
  write_text(root_.root() / "blocker", "a file");
  struct Case {
    const char* id;
    fs::path out;
    const char* prefix;
  } cases[] = {
      {"missing", root_.root() / "o1", "Workspace directory not found"},
      {"w", root_.root() / "blocker" / "sub", "create output dir: "},
      {"../w", root_.root() / "o2", "invalid workspace id"},
  };
  for (const auto& c : cases) {
    auto r = test::invoke("export_workspace_backup", {{"workspaceId", c.id},
                                                      {"outputDir", c.out.string()},
                                                      {"includeUserdata", true},
                                                      {"includeMedia", true},
                                                      {"apiPort", port}});
    ASSERT_FALSE(r.ok) << c.id;
    // rfind with position 0 matches only at the start, making this a prefix check.
    EXPECT_EQ(r.value.get<std::string>().rfind(c.prefix, 0), 0u) << r.value;
  }
  EXPECT_FALSE(fs::exists(root_.root() / "o1" / "x"));
}

// ---- Through the backend --------------------------------------------------------

TEST_F(BackupTest, BackendAnswersAreReturnedAndNeverFollowedByTheLocalPath) {
  const std::uint16_t port = test::free_port();
  FakeBackend backend(ws_, port);
  const fs::path out = root_.root() / "never";

  // Success: the backend's JSON, with the body as sent.
  json a = invoke_export(out, true, false, port);
  EXPECT_EQ(a["route"], "/api/workspace/export");
  EXPECT_EQ(a["content_type"], "application/json");
  // The fake echoes the body it received; its keys here appear in sorted order.
  const json sent = {{"include_media", false}, {"include_userdata", true}, {"output_dir", out.string()}};
  EXPECT_EQ(a["raw"], sent.dump());
  // Import goes to the backend too when it answers, carrying only the zip path.
  auto r = test::invoke("import_workspace_backup", {{"workspaceId", "w"}, {"zipPath", "/x/b.zip"}, {"apiPort", port}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["route"], "/api/workspace/import");
  EXPECT_EQ(r.value["raw"], R"({"zip_path":"/x/b.zip"})");

  struct Case {
    json knobs;
    const char* command;
    std::string want;  // exact text, or prefix when ending in ": "
  } cases[] = {
      {{{"backup_status", 404}, {"backup_body", "not found"}}, "export_workspace_backup",
       "Backend returned 404 Not Found: not found"},
      {{{"backup_status", 500}, {"backup_body", "boom"}}, "import_workspace_backup",
       "Backend returned 500 Internal Server Error: boom"},
      {{{"backup_status", 599}, {"backup_body", ""}}, "export_workspace_backup",
       "Backend returned 599 <unknown status code>: "},
      {{{"backup_body", "not json"}}, "export_workspace_backup", "parse response: "},
      {{{"backup_body", "not json"}}, "import_workspace_backup", "parse: "},
  };
  for (const auto& c : cases) {
    backend.knobs(c.knobs);
    json args = {{"workspaceId", "w"}, {"apiPort", port}};
    if (std::string(c.command) == "export_workspace_backup") {
      args["outputDir"] = out.string();
      args["includeUserdata"] = true;
      args["includeMedia"] = true;
    } else {
      args["zipPath"] = (root_.root() / "b.zip").string();
    }
    auto res = test::invoke(c.command, args);
    ASSERT_FALSE(res.ok) << c.knobs.dump();
    const std::string text = res.value.get<std::string>();
    // A want ending in ": " is a prefix, except the Backend lines: the 599 case ends in ": "
    // because its body is empty and must still match exactly.
    if (c.want.size() >= 2 && c.want.substr(c.want.size() - 2) == ": " && c.want.rfind("Backend", 0) != 0)
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    else
      EXPECT_EQ(text, c.want);
  }
  backend.knobs({{"backup_body", "[1,2]"}});
  // A JSON answer that is not an object is still returned as is.
  EXPECT_EQ(invoke_export(out, false, false, port), json::parse("[1,2]"));
  // The output folder was never created, proving the local writer did not run after any of these
  // answers.
  EXPECT_FALSE(fs::exists(out)) << "the local path ran after an answer";
}

TEST_F(BackupTest, ConnectionClosedBeforeAnAnswerTakesTheLocalPath) {
  const std::uint16_t port = test::free_port();
  FakeBackend backend(ws_, port);
  // The fake closes the connection without answering, which counts as no backend.
  backend.knobs({{"backup_close", true}});
  json a = invoke_export(root_.root() / "out", false, false, port);
  EXPECT_EQ(a["status"], "ok");
  EXPECT_TRUE(fs::exists(a["path"].get<std::string>()));
}

// ---- Local import ---------------------------------------------------------------

TEST_F(BackupTest, RoundTripReplacesHeldFilesAndKeepsOthers) {
  const std::uint16_t port = test::free_port();
  // Both switches on: the three plain files plus data/memory/a.json, data/agent.db and
  // data/media/p.png, six in all.
  json a = invoke_export(root_.root() / "out", true, true, port);
  const std::string zip = a["path"];
  write_text(ws_ / "identity" / "SOUL.md", "changed");
  write_text(ws_ / "identity" / "extra.md", "kept");
  fs::remove(ws_ / ".env");
  auto r = test::invoke("import_workspace_backup", {{"workspaceId", "w"}, {"zipPath", zip}, {"apiPort", port}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Six restored files; extra.md, absent from the archive, is left in place.
  EXPECT_EQ(r.value, json::parse(R"({"restored_count":6,"status":"ok"})"));
  EXPECT_EQ(read_text(ws_ / "identity" / "SOUL.md"), "content of identity/SOUL.md");
  EXPECT_EQ(read_text(ws_ / ".env"), "content of .env");
  EXPECT_EQ(read_text(ws_ / "identity" / "extra.md"), "kept");
  // The manifest is read from the archive but never written into the workspace.
  EXPECT_FALSE(fs::exists(ws_ / "manifest.json"));

  // Into a workspace that does not exist yet.
  auto r2 = test::invoke("import_workspace_backup", {{"workspaceId", "fresh"}, {"zipPath", zip}, {"apiPort", port}});
  ASSERT_TRUE(r2.ok) << r2.value.dump();
  EXPECT_EQ(read_text(resolve_workspace_dir("fresh") / "data" / "memory" / "a.json"), "content of data/memory/a.json");
}

TEST_F(BackupTest, ManifestParentAndFolderEntries) {
  fs::path zip = root_.root() / "odd.zip";
  test::write_zip(zip, {{"manifest.json", "{}"}, {"identity/a.md", "A"}, {"../x.md", "X"}, {"data2/", "", ZipItem::Dir}});
  auto r = restore_local_backup("w", zip.string());
  ASSERT_TRUE(r.ok()) << r.error();
  // Only identity/a.md counts: the manifest is skipped, ../x.md is refused and the folder entry is
  // made but not counted.
  EXPECT_EQ(r.value()["restored_count"], 1);
  EXPECT_EQ(read_text(ws_ / "identity" / "a.md"), "A");
  EXPECT_TRUE(fs::is_directory(ws_ / "data2"));
  EXPECT_FALSE(fs::exists(ws_.parent_path() / "x.md"));
}

TEST_F(BackupTest, HostileEntriesNeverWriteOutsideTheWorkspace) {
  const fs::path outside = root_.root() / "outside";
  fs::create_directories(outside);
  // A link already in the workspace that points outside.
  fs::create_directory_symlink(outside, ws_ / "identity" / "out");
  const std::string abs = (outside / "abs.txt").string();
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    // Each case gets identity/ok.md added, so one restored file is the normal count.
    int restored = 1;
  } cases[] = {
      {"dot-dot", {{"../../../outside/a.txt", "x"}}},
      {"dot-dot inside", {{"identity/../../../outside/b.txt", "x"}}},
      {"backslash dot-dot", {{"..\\..\\..\\outside\\c.txt", "x"}}},
      {"absolute", {{abs, "x"}}},
      {"rooted backslash", {{"\\outside\\d.txt", "x"}}},
      {"drive", {{"C:\\outside\\e.txt", "x"}, {"C:f.txt", "x"}}},
      // The link is not made, so lnk/g.txt lands in a plain folder lnk.
      {"symlink entry then through it", {{"lnk", "", ZipItem::Symlink, outside.string()}, {"lnk/g.txt", "x"}}, 2},
      {"relative symlink out", {{"hl", "", ZipItem::Symlink, "../../../outside/x"}}},
      {"through an existing link", {{"identity/out/h.txt", "x"}}},
      {"folder through an existing link", {{"identity/out/sub/", "", ZipItem::Dir}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path zip = root_.root() / ("evil" + std::to_string(n++) + ".zip");
    auto items = c.items;
    items.push_back({"identity/ok.md", "fine"});
    test::write_zip(zip, items);
    // Removed first, so reading it back proves this run wrote it.
    fs::remove(ws_ / "identity" / "ok.md");
    auto r = restore_local_backup("w", zip.string());
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r.value()["restored_count"], c.restored) << c.what;
    EXPECT_EQ(read_text(ws_ / "identity" / "ok.md"), "fine") << c.what;
    // Nothing in any case may land in the folder outside the workspace.
    EXPECT_TRUE(fs::is_empty(outside)) << c.what;
    // The symlink entries are never made as links.
    EXPECT_FALSE(fs::is_symlink(ws_ / "lnk")) << c.what;
    EXPECT_FALSE(fs::exists(ws_ / "hl")) << c.what;
  }
}

// Entry names with a control character (in the file's name or a folder's)
// are not restored: no file or folder of the workspace gets such a name.
TEST_F(BackupTest, EntryNamesWithControlCharactersAreNotRestored) {
  const std::vector<std::string> names = {"identity/a\x01b.md", "identity/line\nbreak.md", "identity/tab\there.md",
                                          "identity/esc\x1b[31m.md", "ctl\x1f/inner.md", "identity/cr\r.md"};
  int n = 0;
  for (const auto& name : names) {
    fs::path zip = root_.root() / ("ctl" + std::to_string(n++) + ".zip");
    test::write_zip(zip, {{name, "x"}, {"identity/ok.md", "fine"}});
    // Confirms the writer stored the raw name, so the test really feeds a control character.
    ASSERT_EQ(test::zip_names(zip).front(), name);
    fs::remove(ws_ / "identity" / "ok.md");
    auto r = restore_local_backup("w", zip.string());
    ASSERT_TRUE(r.ok()) << r.error();
    // Only ok.md counts; the name with a control character is skipped, not refused as a whole.
    EXPECT_EQ(r.value()["restored_count"], 1) << to_compact(json(name));
    EXPECT_EQ(read_text(ws_ / "identity" / "ok.md"), "fine");
    // Every leaf under the workspace is scanned, covering the case where the control character
    // sits in a folder's name.
    for (const auto& e : fs::recursive_directory_iterator(ws_)) {
      const std::string leaf = e.path().filename().string();
      EXPECT_TRUE(std::none_of(leaf.begin(), leaf.end(), [](unsigned char c) { return c < 0x20; }))
          << "restored as " << to_compact(json(e.path().string()));
    }
  }
}

TEST_F(BackupTest, LimitsStopArchivesThatExpandTooFar) {
  fs::path many = root_.root() / "many.zip";
  test::write_zip(many, {{"identity/1", "a"}, {"identity/2", "b"}, {"identity/3", "c"}, {"identity/4", "d"}});
  ImportLimits few;
  few.max_entries = 3;
  // Four entries against a limit of three.
  auto r = restore_local_backup("w", many.string(), few);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read zip: archive holds more than 3 entries");
  // The count is checked before any file is written.
  EXPECT_FALSE(fs::exists(ws_ / "identity" / "1"));

  fs::path big = root_.root() / "big.zip";
  // One 1 MiB entry against a total of 4096 bytes.
  test::write_zip(big, {{"identity/small", "s"}, {"identity/big", std::string(1 << 20, 'z')}});
  ImportLimits small;
  small.max_total_bytes = 4096;
  r = restore_local_backup("w", big.string(), small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read zip: archive expands to more than 4096 bytes");
  // The size limit stops the import before the oversized entry is written.
  EXPECT_FALSE(fs::exists(ws_ / "identity" / "big"));
}

TEST_F(BackupTest, LocalImportErrors) {
  const std::uint16_t port = test::free_port();
  auto missing = test::invoke("import_workspace_backup",
                              {{"workspaceId", "nw"}, {"zipPath", (root_.root() / "no.zip").string()}, {"apiPort", port}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Backup file not found");
  // A missing zip fails before the workspace folder is made.
  EXPECT_FALSE(fs::exists(resolve_workspace_dir("nw")));

  write_text(root_.root() / "text.zip", "just some text\n");
  auto bad = test::invoke("import_workspace_backup",
                          {{"workspaceId", "nw"}, {"zipPath", (root_.root() / "text.zip").string()}, {"apiPort", port}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().rfind("read zip: ", 0), 0u) << bad.value;
  // An unreadable zip fails after the workspace folder has already been created.
  EXPECT_TRUE(fs::is_directory(resolve_workspace_dir("nw")));

  // The id is checked on the direct call too, not only through invoke.
  auto bad_id = restore_local_backup("a/b", (root_.root() / "text.zip").string());
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().rfind("invalid workspace id", 0), 0u) << bad_id.error();
}

}  // namespace
}  // namespace brivok
