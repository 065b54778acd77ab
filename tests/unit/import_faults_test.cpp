// The local import under bad and unusual archives: Deflate64 from 7-Zip,
// corrupt streams, zip bombs, a full file system, empty archives and
// entries, long and non-ASCII names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include "backend_test_util.hpp"
#include "data/backup.hpp"
#include "data/paths.hpp"
#include "platform/zip_directory.hpp"
#include "py_fixture.hpp"
#include "test_util.hpp"
#include "zip_test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::TempDir;
using test::TempRoot;
using test::write_text;

fs::path zips() { return test::fixtures_dir() / "zips"; }

// Runs a command line through the shell; the exit status.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Every regular file under `dir`, by relative name, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_text(e.path());
  return out;
}

// What 7-Zip itself extracts from `zip`.
std::map<std::string, std::string> extracted_by_7z(const fs::path& zip, const fs::path& scratch) {
  fs::create_directories(scratch);
  EXPECT_EQ(sh("7z x -y -o" + q(scratch) + " " + q(zip) + " >/dev/null"), 0) << "7z (p7zip-full) must be installed";
  return tree(scratch);
}

class ImportFaults : public ::testing::Test {
 protected:
  TempRoot root_;
  fs::path ws_ = resolve_workspace_dir("w");
};

TEST_F(ImportFaults, CorpusOfSmallArchives) {
  struct Case {
    const char* zip;
    int restored;
    std::map<std::string, std::string> files;  // relative name -> content ("" checks emptiness)
  } cases[] = {
      {"empty.zip", 0, {}},
      {"empty-lzma.zip",
       4,
       {{"identity/empty.md", ""},
        {"data/empty-stored.txt", ""},
        {"data/empty-deflate.txt", ""},
        {"data/empty-bzip2.txt", ""}}},
      {"long-names.zip",
       4,
       {{"data/" + std::string(236, 'a'), std::string(236, 'a')},
        {"data/" + std::string(250, 'b'), std::string(250, 'b')},
        {"data/" + std::string(255, 'c'), std::string(255, 'c')},
        {"data/" + [] {
           std::string s;
           for (int i = 0; i < 85; ++i) s += "数";
           return s;
         }(),
         [] {
           std::string s;
           for (int i = 0; i < 85; ++i) s += "数";
           return s;
         }()}}},
      {"utf8-names.zip", 2, {{"identity/记忆.md", "记忆"}, {"data/Grüße/ü.txt", "ü"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws_);
    auto r = restore_local_backup("w", (zips() / c.zip).string());
    ASSERT_TRUE(r.ok()) << c.zip << ": " << r.error();
    EXPECT_EQ(r.value()["restored_count"], c.restored) << c.zip;
    EXPECT_EQ(tree(ws_), c.files) << c.zip;
  }
}

TEST_F(ImportFaults, Deflate64FixturesRestoreAsSevenZipExtractsThem) {
  TempDir scratch;
  for (const char* name : {"deflate64-text.zip", "deflate64-repeat.zip"}) {
    fs::remove_all(ws_);
    const auto want = extracted_by_7z(zips() / name, scratch.path() / name);
    ASSERT_FALSE(want.empty());
    auto r = restore_local_backup("w", (zips() / name).string());
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(r.value()["restored_count"], want.size()) << name;
    EXPECT_TRUE(tree(ws_) == want) << name;
  }
}

// Archives made by 7-Zip at test time, up to 100 MiB, through the command.
TEST_F(ImportFaults, SevenZipDeflate64ArchivesRestoreByteExact) {
  TempDir src;
  std::mt19937_64 rng(42);
  auto text = [&](size_t n) {
    static const char* words[] = {"workspace ", "agent ", "记忆 ", "backend\n", "skill ", "数据 "};
    std::string s;
    while (s.size() < n) s += words[rng() % 6];
    s.resize(n);
    return s;
  };
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
  };
  std::vector<Case> cases;
  cases.push_back({"data/text.md", text(24u << 20)});
  cases.push_back({"data/random.bin", random(8u << 20)});
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += text(20000) + random(12000);
  cases.push_back({"data/mixed.bin", mixed});
  std::string repetitive;
  const std::string unit = random(50000);  // repeats at distances beyond 32 KiB
  while (repetitive.size() < (100u << 20)) repetitive += unit;
  repetitive.resize(100u << 20);
  cases.push_back({"data/repetitive.bin", repetitive});
  std::vector<std::string> names;
  for (const auto& c : cases) {
    write_text(src.path() / c.name, c.data);
    names.push_back(c.name);
  }
  const fs::path zip = src.path() / "d64.zip";
  std::string cmd = "cd " + q(src.path()) + " && 7z a -tzip -mm=Deflate64 " + q(zip);
  for (const auto& n : names) cmd += " " + n;
  ASSERT_EQ(sh(cmd + " >/dev/null"), 0) << "7z (p7zip-full) must be installed";
  {
    int fd = ::open(zip.c_str(), O_RDONLY);
    auto dir = platform::read_zip_directory(fd);
    ::close(fd);
    ASSERT_TRUE(dir.ok()) << dir.error();
    int deflate64 = 0;
    for (const auto& e : dir.value()) deflate64 += e.method == 9;
    EXPECT_GE(deflate64, 3);  // random data alone may be stored
  }
  auto r = test::invoke("import_workspace_backup",
                        {{"workspaceId", "w"}, {"zipPath", zip.string()}, {"apiPort", test::free_port()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["restored_count"], cases.size());
  for (const auto& c : cases) EXPECT_TRUE(read_text(ws_ / c.name) == c.data) << c.name;
}

// A corrupt stream is skipped like a failing entry of any other method: the
// import goes on with the next entry.
TEST_F(ImportFaults, CorruptDeflate64StreamsSkipTheEntry) {
  const fs::path good = zips() / "deflate64-text.zip";
  const std::string bytes = read_text(good);
  int fd = ::open(good.c_str(), O_RDONLY);
  auto dir = platform::read_zip_directory(fd);
  ASSERT_TRUE(dir.ok());
  std::uint64_t start = 0, len = 0;
  for (const auto& e : dir.value())
    if (e.method == 9) {
      start = platform::zip_data_offset(fd, e).value();
      len = e.compressed_size;
      break;
    }
  ::close(fd);
  ASSERT_GT(len, 100u);
  TempDir scratch;
  const auto expected = extracted_by_7z(good, scratch.path());
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"block type 3", [&](std::string& s) { s[start] = static_cast<char>(s[start] | 0x06); }},
      {"flipped bit early", [&](std::string& s) { s[start + 3] ^= 0x10; }},
      {"flipped bit in the middle", [&](std::string& s) { s[start + len / 2] ^= 0x01; }},
      {"zeroed run", [&](std::string& s) { std::fill_n(s.begin() + start + len / 3, 64, '\0'); }},
      {"ones run", [&](std::string& s) { std::fill_n(s.begin() + start + 10, 200, '\xff'); }},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    std::string s = bytes;
    c.damage(s);
    const fs::path zip = tmp.path() / "bad.zip";
    write_text(zip, s);
    fs::remove_all(ws_);
    auto r = restore_local_backup("w", zip.string());
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    auto restored = fs::exists(ws_) ? tree(ws_) : std::map<std::string, std::string>{};
    EXPECT_EQ(r.value()["restored_count"], restored.size()) << c.what;
    EXPECT_LT(restored.size(), expected.size()) << c.what << ": the damaged entry is not written";
    for (const auto& [name, data] : restored) EXPECT_EQ(data, expected.at(name)) << c.what << ": " << name;
  }
}

// A refused entry's name is repeated with its control and direction
// characters and line separators escaped.
TEST_F(ImportFaults, ARefusedEntrysNameIsShownEscaped) {
  TempDir tmp;
  ImportLimits limits;
  limits.ratio_floor_bytes = 1 << 20;
  limits.max_ratio = 500;
  const struct {
    const char* raw;
    const char* shown;
  } cases[] = {{"\x1b", "\\x1b"},           {"\xe2\x80\xae", "\\u202e"}, {"\xe2\x81\xa7", "\\u2067"},
               {"\xd8\x9c", "\\u061c"},      {"\xe2\x80\x8e", "\\u200e"}, {"\xe2\x80\xa8", "\\u2028"},
               {"\xe2\x80\xa9", "\\u2029"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const fs::path zip = tmp.path() / "r.zip";
    test::write_zip(zip, {{std::string("data/a") + c.raw + "b.bin", std::string(3 << 20, '\0')}});
    auto r = restore_local_backup("w", zip.string(), limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(std::string("zip entry: data/a") + c.shown + "b.bin expands to 3145728 bytes from ", 0), 0u)
        << r.error();
  }
}

TEST_F(ImportFaults, ExpansionRatioIsJudgedBeforeWriting) {
  TempDir tmp;
  ImportLimits limits;
  limits.ratio_floor_bytes = 1 << 20;
  limits.max_ratio = 500;
  std::mt19937 rng(3);
  std::string random(3 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  struct Case {
    const char* what;
    std::string data;
    bool refused;
  } cases[] = {
      {"zeros past the floor", std::string(3 << 20, '\0'), true},
      // The archive as a whole stays under the floor too (the other entry counts).
      {"zeros under the floor", std::string((1 << 20) - 64, '\0'), false},
      {"random past the floor", random, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws_);
    const fs::path zip = tmp.path() / "r.zip";
    test::write_zip(zip, {{"identity/first.md", "first"}, {"data/blob.bin", c.data}});
    auto r = restore_local_backup("w", zip.string(), limits);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().rfind("zip entry: data/blob.bin expands to 3145728 bytes from ", 0), 0u) << r.error();
      EXPECT_FALSE(fs::exists(ws_ / "identity" / "first.md")) << "nothing is written before the verdict";
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_TRUE(read_text(ws_ / "data" / "blob.bin") == c.data) << c.what;
    }
  }

  // Archives that lie, with the default limits: refused before anything is written.
  struct Lie {
    const char* zip;
    std::uint64_t at_most;  // the archive's size
    std::string error;
  } lies[] = {
      // 28 KB expanding to 31 GiB.
      {"bomb-31g.zip", 30000, "zip entry: data/bomb-00.bin expands to 1073741824 bytes from 785, refused"},
      // 20 KB of 127 entries of 8 MiB whose directory claims 256 MiB of
      // compressed data for each, so that every ratio looks harmless.
      {"lying-sizes.zip", 20000, "read zip: entries claim 268435456 compressed bytes in an archive of 19834 bytes, refused"},
  };
  for (const auto& c : lies) {
    EXPECT_LT(fs::file_size(zips() / c.zip), c.at_most) << c.zip;
    fs::remove_all(ws_);
    auto r = restore_local_backup("w", (zips() / c.zip).string());
    ASSERT_FALSE(r.ok()) << c.zip;
    EXPECT_EQ(r.error(), c.error) << c.zip;
    EXPECT_FALSE(fs::exists(ws_ / "data")) << c.zip << ": nothing is written";
  }
}

// Many entries each below the floor: the archive as a whole is judged, before
// anything is written and again while the data is written.
TEST_F(ImportFaults, ManySmallEntriesAreJudgedAsAWhole) {
  TempDir tmp;
  ImportLimits limits;
  limits.ratio_floor_bytes = 1 << 20;
  limits.max_ratio = 500;
  std::vector<test::ZipItem> items;
  for (int i = 0; i < 12; ++i) items.push_back({"data/part-" + std::to_string(i) + ".bin", std::string(256 << 10, '\0')});
  const fs::path zip = tmp.path() / "many.zip";
  test::write_zip(zip, items);
  auto r = restore_local_backup("w", zip.string(), limits);
  ASSERT_FALSE(r.ok()) << "3 MiB of zeros from a few KB";
  EXPECT_EQ(r.error().rfind("read zip: archive expands to 3145728 bytes from ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(ws_ / "data")) << "nothing is written before the verdict";

  // The same entries within the ratio are restored.
  limits.max_ratio = 2000;
  auto ok = restore_local_backup("w", zip.string(), limits);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value()["restored_count"], 12);
}

// Replaced files keep their mode; a new .env is private, other new files are not.
TEST_F(ImportFaults, RestoredFilesKeepTheirMode) {
  fs::create_directories(ws_ / "data");
  struct Case {
    const char* name;
    int before;  // -1: no file there yet
    mode_t after;
  } cases[] = {
      {".env", 0600, 0600},
      {"data/llm_endpoints.json", 0640, 0640},
      {"identity/SOUL.md", 0604, 0604},
      {"data/skills.json", -1, 0644},
  };
  std::vector<test::ZipItem> items;
  for (const auto& c : cases) {
    if (c.before >= 0) {
      fs::create_directories((ws_ / c.name).parent_path());
      write_text(ws_ / c.name, "old");
      ASSERT_EQ(::chmod((ws_ / c.name).c_str(), static_cast<mode_t>(c.before)), 0);
    }
    items.push_back({c.name, std::string("new ") + c.name});
  }
  TempDir tmp;
  test::write_zip(tmp.path() / "b.zip", items);
  const mode_t old_mask = ::umask(022);
  auto r = restore_local_backup("w", (tmp.path() / "b.zip").string());
  ASSERT_TRUE(r.ok()) << r.error();
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((ws_ / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
    EXPECT_EQ(read_text(ws_ / c.name), std::string("new ") + c.name);
  }
  // A .env that was not there comes back private.
  fs::remove(ws_ / ".env");
  ASSERT_TRUE(restore_local_backup("w", (tmp.path() / "b.zip").string()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((ws_ / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old_mask);
}

// Entries under a folder that is a link: restored through it when it stays
// inside the workspace, named in the answer when it leads out.
TEST_F(ImportFaults, EntriesUnderLinkedFolders) {
  const fs::path outside = root_.root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(ws_ / "store" / "skills");
  fs::create_directory_symlink(ws_ / "store" / "skills", ws_ / "skills");       // absolute, inside
  fs::create_directories(ws_ / "identity");
  fs::create_directory_symlink("../store", ws_ / "identity" / "kept");        // relative, inside
  fs::create_directory_symlink(outside, ws_ / "data-out");                       // leads out
  TempDir tmp;
  test::write_zip(tmp.path() / "b.zip", {{"skills/a/SKILL.md", "skill"},
                                         {"identity/kept/note.md", "note"},
                                         {"data-out/x.txt", "x"},
                                         {"identity/SOUL.md", "soul"}});
  auto r = restore_local_backup("w", (tmp.path() / "b.zip").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["restored_count"], 3);
  EXPECT_EQ(r.value()["skipped"], json::array({"data-out/x.txt"}));
  EXPECT_EQ(read_text(ws_ / "store" / "skills" / "a" / "SKILL.md"), "skill");
  EXPECT_EQ(read_text(ws_ / "store" / "note.md"), "note");
  EXPECT_TRUE(fs::is_symlink(ws_ / "skills"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// Names and paths holding NUL never reach the file system (the name would be
// cut there: "..\0" is "..").
TEST_F(ImportFaults, NulInNamesAndPaths) {
  const fs::path victim = root_.root() / "workspaces" / "victim.txt";
  fs::create_directories(ws_);
  write_text(victim, "mine");
  TempDir tmp;
  // The writer takes C strings: the NUL is put into both stored names after.
  test::write_zip(tmp.path() / "b.zip", {{"..@/victim.txt", "replaced"}, {"identity/ok.md", "ok"}});
  std::string bytes = read_text(tmp.path() / "b.zip");
  int patched = 0;
  for (size_t at = bytes.find("..@/"); at != std::string::npos; at = bytes.find("..@/", at + 1), ++patched)
    bytes[at + 2] = '\0';
  ASSERT_EQ(patched, 2);
  write_text(tmp.path() / "b.zip", bytes);
  auto r = restore_local_backup("w", (tmp.path() / "b.zip").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["restored_count"], 1);
  EXPECT_EQ(read_text(victim), "mine");
  // The archive's path from the page: refused as an argument (the path door).
  auto path = test::invoke("import_workspace_backup", {{"workspaceId", "w"},
                                                       {"zipPath", (tmp.path() / "b.zip").string() + std::string("\0x", 2)},
                                                       {"apiPort", 1}});
  ASSERT_FALSE(path.ok);
  EXPECT_EQ(path.value.get<std::string>().rfind("invalid args `zipPath` for command `import_workspace_backup`: ", 0), 0u)
      << path.value;
}

// An entry of a method the reader does not decode (PPMd) fails the import.
TEST_F(ImportFaults, PpmdEntryIsRefused) {
  TempDir src, out;
  write_text(src.path() / "identity" / "SOUL.md", std::string(4000, 's'));
  const fs::path zip = out.path() / "ppmd.zip";
  ASSERT_EQ(sh("cd " + q(src.path()) + " && 7z a -tzip -mm=PPMd " + q(zip) + " identity >/dev/null"), 0);
  auto r = restore_local_backup("w", zip.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "zip entry: unsupported compression method 98 (PPMd)");
  EXPECT_FALSE(fs::exists(ws_ / "identity" / "SOUL.md"));
}

// Runs `body` in a child process with a private mount namespace in which a
// tmpfs of `size` is mounted on a fresh folder; answers what the body wrote.
std::string on_small_tmpfs(const std::string& size, const std::function<std::string(const fs::path&)>& body) {
  TempDir host;
  const fs::path mnt = host.path() / "mnt", out = host.path() / "out.txt";
  fs::create_directories(mnt);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string result;
    if (!test::enter_private_mount_namespace() ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      result = "mount failed";
    } else {
      result = body(mnt);
    }
    std::ofstream(out) << result;
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return read_text(out);
}

TEST_F(ImportFaults, FullFileSystemFailsTheImport) {
  if (on_small_tmpfs("64k", [](const fs::path&) { return std::string("ok"); }) != "ok")
    GTEST_SKIP() << "this machine makes no private mount namespace to mount a small tmpfs in";
  TempDir tmp;
  const fs::path zip = tmp.path() / "two.zip";
  std::mt19937 rng(5);
  std::string blob(3 << 20, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  test::write_zip(zip, {{"identity/a.md", "A"}, {"data/blob.bin", blob}});

  struct Case {
    const char* what;
    bool check_space;
    std::string want_prefix;
  } cases[] = {
      // Refused before the entry is written: the reserve would be gone.
      {"checked before writing", true, "error:write data/blob.bin: not enough disk space ("},
      // The write itself runs out of space: the error is the import's answer.
      {"write runs out", false, "error:write data/blob.bin: No space left on device"},
  };
  for (const auto& c : cases) {
    std::string got = on_small_tmpfs("2m", [&](const fs::path& mnt) {
      setenv("BRIVOK_ROOT", (mnt / "root").c_str(), 1);
      ImportLimits limits;
      limits.check_free_space = c.check_space;
      auto r = restore_local_backup("w", zip.string(), limits);
      std::string res = r.ok() ? "ok:" + r.value().dump() : "error:" + r.error();
      const fs::path ws = resolve_workspace_dir("w");
      res += "|a=" + std::to_string(fs::exists(ws / "identity" / "a.md"));
      res += "|blob=" + std::to_string(fs::exists(ws / "data" / "blob.bin"));
      for (auto& e : fs::directory_iterator(ws / "data")) res += "|left:" + e.path().filename().string();
      return res;
    });
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.what << ": " << got;
    EXPECT_NE(got.find("|a=1|blob=0"), std::string::npos) << c.what << ": files written so far stay: " << got;
    EXPECT_EQ(got.find("|left:"), std::string::npos) << c.what << ": no temporary file stays: " << got;
  }
}

TEST_F(ImportFaults, FifoAsArchiveFailsAtOnce) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "backup.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = restore_local_backup("w", fifo.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read zip: not a regular file");
}

// A process whose locale is C still reads and writes UTF-8 names with the flag.
TEST_F(ImportFaults, NamesUnderTheCLocale) {
  auto run = [&](const std::string& cmd, const json& args) {
    TempDir out;
    const fs::path file = out.path() / "answer.json";
    const std::string line = "LANG=C LC_ALL=C " + (fs::path(BRIVOK_BINARY_DIR) / "tests/tools/invoke").string() +
                             " " + cmd + " " + q(args.dump()) + " > " + q(file) + " 2>/dev/null";
    sh(line);
    return json::parse(read_text(file));
  };
  auto imported = run("import_workspace_backup",
                      {{"workspaceId", "w"}, {"zipPath", (zips() / "utf8-names.zip").string()}, {"apiPort", test::free_port()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  EXPECT_EQ(imported["ok"]["restored_count"], 2);
  EXPECT_EQ(read_text(ws_ / "identity" / "记忆.md"), "记忆");

  TempDir dest;
  auto exported = run("export_workspace_backup", {{"workspaceId", "w"},
                                                  {"outputDir", dest.path().string()},
                                                  {"includeUserdata", false},
                                                  {"includeMedia", false},
                                                  {"apiPort", test::free_port()}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  const fs::path zip = exported["ok"]["path"].get<std::string>();
  int fd = ::open(zip.c_str(), O_RDONLY);
  auto dir = platform::read_zip_directory(fd);
  ::close(fd);
  ASSERT_TRUE(dir.ok()) << dir.error();
  bool found = false;
  for (const auto& e : dir.value()) {
    if (e.name != "identity/记忆.md") continue;
    found = true;
    EXPECT_TRUE(e.utf8_name()) << "the UTF-8 flag is set";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace brivok
