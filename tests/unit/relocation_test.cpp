// Data-root relocation on real folders: the preflight's verdicts, moves to a
// custom root and back, and failures that must leave the old root in use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

using Home = test::TempHome;

// Runs a command through test::invoke and records a non-fatal failure if it did not succeed,
// attaching the dumped value so the payload is visible; the value is returned either way.
json invoke_ok(const std::string& name, const json& args) {
  auto r = test::invoke(name, args);
  EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
  return r.value;
}

// Expects a command to fail and returns its error as text: a string value as it stands, anything
// else as its JSON dump, so callers can compare against a message or a prefix.
std::string invoke_err(const std::string& name, const json& args) {
  auto r = test::invoke(name, args);
  EXPECT_FALSE(r.ok) << name << ": " << r.value.dump();
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

// A populated root: every migrated item plus a folder that is never moved.
void populate(const fs::path& root) {
  // Writes every item the tests expect a move to carry (workspaces, venv, logs, modules,
  // state.json, cli.json); data/keep.bin stands for what must stay behind.
  write_text(root / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
  write_text(root / "workspaces" / "w1" / "data" / "notes.txt", "abc");
  write_text(root / "venv" / "lib" / "python3" / "site.py", "x = 1\n");
  fs::create_directories(root / "venv" / "bin");
  write_text(root / "venv" / "bin" / "python3", "#!/bin/sh\n");
  // A relative link, so a copy can be checked to keep it as a link with the same target instead of
  // copying python3's contents.
  fs::create_symlink("python3", root / "venv" / "bin" / "python");
  write_text(root / "logs" / "frontend.log", "line\n");
  write_text(root / "modules" / "m" / "site-packages" / "a.py", "");
  write_text(root / "state.json", "{\"configVersion\":2}");
  write_text(root / "cli.json", "{}");
  write_text(root / "data" / "keep.bin", "keep");
}

// Comparison is part by part: trailing and doubled slashes and "." drop out, but ".." is not
// folded, case matters, and a relative path never equals an absolute one.
TEST(PathsEqual, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/data/root", "/data/root/", true},     {"/data//root", "/data/root", true},
      {"/data/./root", "/data/root", true},    {"/data/x/../root", "/data/root", false},
      {"/data/Root", "/data/root", false},     {"data/root", "/data/root", false},
      {"/data/root", "/data/root2", false},    {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// Judges a hand-built preflight, so verdicts and reason texts are tested without touching the
// filesystem.
TEST(PreflightJudge, Verdicts) {
  struct Case {
    const char* name;
    int entries;  // 0: none; 1: one entry; 2: one entry that exists at the target
    double source_mb, free_mb;
    const char* inside;
    bool can;
    const char* reason;
  } cases[] = {
      {"empty", 0, 0, 1e6, nullptr, false, "当前数据目录为空，无需迁移"},
      {"room", 1, 40, 150, nullptr, true, "可以迁移"},
      {"room_existing", 2, 40, 150, nullptr, true, "目标路径已存在部分数据，已有数据将被跳过"},
      {"margin_not_strict", 1, 0.5, 100, nullptr, false, "目标磁盘空间不足（需要 1 MB，可用 100 MB）"},
      {"exactly_equal", 1, 0, 100, nullptr, false, "目标磁盘空间不足（需要 0 MB，可用 100 MB）"},
      {"big", 1, 2000, 1500.4, nullptr, false, "目标磁盘空间不足（需要 2200 MB，可用 1500 MB）"},
      {"inside_item", 1, 1, 1e6, "workspaces", false, "目标路径位于当前数据目录的 workspaces 目录内，无法迁移"},
  };
  for (const auto& c : cases) {
    MigratePreflight p;
    // The single entry is workspaces, sized like the whole source; entries == 2 sets its
    // existsAtTarget flag, which in these cases changes only the reason text.
    if (c.entries) p.entries.push_back(MigrateEntry{"workspaces", c.source_mb, c.entries == 2, true});
    p.sourceSizeMb = c.source_mb;
    p.targetFreeMb = c.free_mb;
    // An item name passed here refuses the move even with ample room, as "inside_item" shows; in
    // "big", 2000 MB of source is reported as needing 2200 MB and 1500.4 MB free is shown as 1500.
    judge_preflight(p, c.inside ? std::optional<std::string>(c.inside) : std::nullopt);
    EXPECT_EQ(p.canMigrate, c.can) << c.name;
    EXPECT_EQ(p.reason, c.reason) << c.name;
  }
}

TEST(Preflight, MeasuresItemsAndAnswersInOrder) {
  Home h;
  write_text(h.def / "workspaces" / "w" / "a.txt", "abc");
  write_text(h.def / "logs" / "x.log", "1234567");
  write_text(h.def / "state.json", "{}");
  write_text(h.def / "data" / "big", std::string(4096, 'x'));  // never measured
  fs::create_directories(h.tmp / "target" / "logs");

  // The target carries leading spaces and a trailing tab; the reply echoes it trimmed.
  auto v = invoke_ok("preflight_migrate_root", {{"targetPath", "  " + (h.tmp / "target").string() + "\t"}});
  ASSERT_EQ(v["sourcePath"], h.def.string());
  EXPECT_EQ(v["targetPath"], (h.tmp / "target").string());
  std::vector<std::string> keys;
  // Collecting keys in iteration order checks the reply's field order, not just which fields
  // exist.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sourcePath", "sourceSizeMb", "targetPath", "targetFreeMb", "entries",
                                            "canMigrate", "reason"}));
  // Only workspaces, logs and state.json are measured, in that order; logs exists at the target
  // because the test created it there beforehand.
  ASSERT_EQ(v["entries"].size(), 3u);
  // sizeMb is bytes over 1048576: "abc" is 3 bytes, and 3 / 1048576 = 0.00000286102294921875.
  EXPECT_EQ(v["entries"][0], json::parse(R"({"name":"workspaces","sizeMb":0.00000286102294921875,"existsAtTarget":false,"isDir":true})"));
  EXPECT_EQ(v["entries"][1]["name"], "logs");
  EXPECT_EQ(v["entries"][1]["existsAtTarget"], true);
  EXPECT_EQ(v["entries"][2], json::parse(R"({"name":"state.json","sizeMb":0.0000019073486328125,"existsAtTarget":false,"isDir":false})"));
  // 3 + 7 + 2 bytes across the three items gives 12 / 1048576; the 4096-byte file under data is
  // not counted.
  EXPECT_DOUBLE_EQ(v["sourceSizeMb"].get<double>(), 12.0 / 1048576);
  EXPECT_GT(v["targetFreeMb"].get<double>(), 0);
  EXPECT_EQ(v["canMigrate"], true);
  // Existing data at the target only changes the reason; the move is still allowed.
  EXPECT_EQ(v["reason"], "目标路径已存在部分数据，已有数据将被跳过");
}

TEST(Preflight, RefusalsAndNegativeVerdicts) {
  Home h;
  write_text(h.def / "workspaces" / "w" / "a.txt", "abc");
  // A sparse file: its length counts, no disk space is taken.
  {
    fs::create_directories(h.def / "venv");
    std::ofstream(h.def / "venv" / "huge").close();
    // 1 << 43 bytes is 8388608 MB, which the space check below reports as needing 9227469 MB.
    fs::resize_file(h.def / "venv" / "huge", std::uint64_t(1) << 43);
  }

  // A relative path and an all-blank path get the same refusal, as errors rather than verdicts.
  EXPECT_EQ(invoke_err("preflight_migrate_root", {{"targetPath", "relative/dir"}}), "请使用绝对路径");
  EXPECT_EQ(invoke_err("preflight_migrate_root", {{"targetPath", "   "}}), "请使用绝对路径");

  // Trailing slashes still name the current root, so this is a verdict with no entries and zero
  // size, not an error.
  auto same = invoke_ok("preflight_migrate_root", {{"targetPath", h.def.string() + "//"}});
  EXPECT_EQ(same["entries"], json::array());
  EXPECT_EQ(same["sourceSizeMb"], 0.0);
  EXPECT_EQ(same["canMigrate"], false);
  EXPECT_EQ(same["reason"], "目标路径与当前路径相同");

  auto space = invoke_ok("preflight_migrate_root", {{"targetPath", (h.tmp / "t1").string()}});
  EXPECT_EQ(space["canMigrate"], false);
  EXPECT_TRUE(space["reason"].get<std::string>().starts_with("目标磁盘空间不足（需要 9227469 MB，可用 ")) << space["reason"];

  fs::remove(h.def / "venv" / "huge");
  // The sparse file is removed first so size cannot be what refuses this; with the parent missing,
  // free space reads as 0.
  auto no_parent = invoke_ok("preflight_migrate_root", {{"targetPath", (h.tmp / "missing" / "deeper").string()}});
  EXPECT_EQ(no_parent["targetFreeMb"], 0.0);
  EXPECT_EQ(no_parent["canMigrate"], false);

  auto inside = invoke_ok("preflight_migrate_root", {{"targetPath", (h.def / "workspaces" / "w" / "new").string()}});
  EXPECT_EQ(inside["canMigrate"], false);
  EXPECT_EQ(inside["reason"], "目标路径位于当前数据目录的 workspaces 目录内，无法迁移");

  // Reached through a link into the root: inside just the same.
  fs::create_directory_symlink(h.def / "workspaces", h.tmp / "ws-link");
  // The link is followed, so a target reached through it is judged by where it really lies.
  auto linked = invoke_ok("preflight_migrate_root", {{"targetPath", (h.tmp / "ws-link" / "new").string()}});
  EXPECT_EQ(linked["reason"], "目标路径位于当前数据目录的 workspaces 目录内，无法迁移");

  // Inside the root but outside the moved items is fine.
  fs::create_directories(h.def / "data");
  // data is not a moved item, so a new root under it is accepted.
  auto beside = invoke_ok("preflight_migrate_root", {{"targetPath", (h.def / "data" / "newroot").string()}});
  EXPECT_EQ(beside["canMigrate"], true) << beside["reason"];
}

TEST(Preflight, EmptySource) {
  Home h;
  // data and root_config.json are not migrated items, so the source counts as empty even though it
  // holds files.
  write_text(h.def / "data" / "x", "1");
  write_text(h.def / "root_config.json", "{}");
  auto v = invoke_ok("preflight_migrate_root", {{"targetPath", (h.tmp / "t").string()}});
  EXPECT_EQ(v["entries"], json::array());
  EXPECT_EQ(v["canMigrate"], false);
  EXPECT_EQ(v["reason"], "当前数据目录为空，无需迁移");
}

TEST(Relocate, MoveWithDataThenBackToDefault) {
  Home h;
  populate(h.def);
  fs::path target = h.tmp / "custom" / "brivok";

  // Spaces around the path are trimmed; the reply names the default, current and custom roots.
  auto v = invoke_ok("set_custom_root_dir", {{"path", " " + target.string() + " "}, {"migrate", true}});
  EXPECT_EQ(v, json({{"defaultRoot", h.def.string()}, {"currentRoot", target.string()}, {"customRoot", target.string()}}));
  // The choice is written twice under the default root, root_config.json as indented JSON and
  // custom_root.txt as the bare path, and both are compared byte for byte.
  EXPECT_EQ(read_text(h.def / "root_config.json"), "{\n  \"custom_root\": \"" + target.string() + "\"\n}");
  EXPECT_EQ(read_text(h.def / "custom_root.txt"), target.string());
  EXPECT_EQ(resolve_root_dir(), target);

  EXPECT_EQ(read_text(target / "workspaces" / "w1" / "data" / "notes.txt"), "abc");
  EXPECT_EQ(read_text(target / "state.json"), "{\"configVersion\":2}");
  EXPECT_TRUE(fs::is_symlink(target / "venv" / "bin" / "python"));
  EXPECT_EQ(fs::read_symlink(target / "venv" / "bin" / "python"), "python3");
  EXPECT_FALSE(fs::exists(target / "data"));
  // The write-probe file must not be left behind in the target.
  EXPECT_FALSE(fs::exists(target / ".brivok_write_test"));
  // Every moved item is gone from the old root, while data stays.
  for (const char* gone : {"workspaces", "venv", "logs", "modules", "state.json", "cli.json"})
    EXPECT_FALSE(fs::exists(h.def / gone)) << gone;
  EXPECT_EQ(read_text(h.def / "data" / "keep.bin"), "keep");

  // Back to the default root, data included.
  auto back = invoke_ok("set_custom_root_dir", {{"path", nullptr}, {"migrate", true}});
  EXPECT_EQ(back, json({{"defaultRoot", h.def.string()}, {"currentRoot", h.def.string()}, {"customRoot", nullptr}}));
  EXPECT_EQ(read_text(h.def / "root_config.json"), "{\n  \"custom_root\": null\n}");
  EXPECT_FALSE(fs::exists(h.def / "custom_root.txt"));
  EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / ".env"), "API_PORT=18950\n");
  EXPECT_TRUE(fs::is_symlink(h.def / "venv" / "bin" / "python"));
  EXPECT_FALSE(fs::exists(target / "workspaces"));
  EXPECT_FALSE(fs::exists(target / "state.json"));
}

TEST(Relocate, WithoutDataOrWithoutMigration) {
  Home h;
  fs::path target = h.tmp / "t";
  // No root yet: nothing to copy, the setting is stored.
  auto v = invoke_ok("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  EXPECT_EQ(v["currentRoot"], target.string());
  EXPECT_TRUE(fs::is_directory(target));
  // Nothing but the record of what was there before (nothing).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  // The only entry written is the .brivok-root record, whose foreign list is empty because the
  // target held nothing beforehand.
  EXPECT_EQ(names, std::vector<std::string>{".brivok-root"});
  EXPECT_EQ(read_text(target / ".brivok-root"), "{\n  \"foreign\": []\n}");

  // migrate false: the old root keeps its data.
  populate(target);
  fs::path second = h.tmp / "t2";
  // migrate false only switches the setting: the previous custom root keeps its items and the new
  // one receives none.
  invoke_ok("set_custom_root_dir", {{"path", second.string()}, {"migrate", false}});
  EXPECT_TRUE(fs::exists(target / "workspaces" / "w1"));
  EXPECT_FALSE(fs::exists(second / "workspaces"));
  EXPECT_EQ(resolve_root_dir(), second);

  // A blank path is the reset.
  auto reset = invoke_ok("set_custom_root_dir", {{"path", "  "}, {"migrate", false}});
  EXPECT_EQ(reset["customRoot"], nullptr);
  EXPECT_EQ(read_text(h.def / "root_config.json"), "{\n  \"custom_root\": null\n}");
  EXPECT_FALSE(fs::exists(h.def / "custom_root.txt"));
}

// Each refused target must fail before root_config.json is written, which the loop checks after
// every case.
TEST(Relocate, RefusedTargetsChangeNothing) {
  Home h;
  populate(h.def);
  write_text(h.tmp / "afile", "x");
  struct Case {
    std::string path;
    bool migrate;
    std::string error;
  } cases[] = {
      {"relative/x", true, "请使用绝对路径（如 D:\\MyData\\.brivok 或 /data/brivok）"},
      {(h.tmp / "afile").string(), true, "指定的路径已存在但不是目录"},
      {(h.def / "workspaces" / "new").string(), true, "目标路径位于当前数据目录的 workspaces 目录内，无法迁移"},
      {(h.def / "logs").string(), true, "目标路径位于当前数据目录的 logs 目录内，无法迁移"},
  };
  for (const auto& c : cases) {
    // This command's absolute-path message carries examples that preflight's lacks; a target that
    // is an item itself, like logs, counts as inside it.
    EXPECT_EQ(invoke_err("set_custom_root_dir", {{"path", c.path}, {"migrate", c.migrate}}), c.error) << c.path;
    EXPECT_FALSE(fs::exists(h.def / "root_config.json")) << c.path;
  }
  EXPECT_FALSE(fs::exists(h.def / "workspaces" / "new"));
  // Relative to the working directory: the refused relative path must not have been created there.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / "data" / "notes.txt"), "abc");
}

// A folder of `len` characters made of 200-character components.
fs::path long_folder(const fs::path& base, size_t len) {
  // Appends "/" plus 200 characters while that still fits, then one shorter last part; e.g. a
  // 20-character base and len 3900 gives 19 parts to 3839, then rest = 3900 - 3839 - 1 = 60,
  // ending at exactly 3900.
  fs::path p = base;
  while (p.string().size() + 201 <= len) p /= std::string(200, 'd');
  size_t rest = len - p.string().size() - 1;
  if (rest > 0) p /= std::string(rest, 'e');
  return p;
}

TEST(Relocate, CriticalCopyFailureKeepsOldRootInUse) {
  Home h;
  populate(h.def);
  // Deep inside workspaces: too long a path below the target, fine below the source.
  write_text(h.def / "workspaces" / std::string(150, 'a') / std::string(150, 'b') / "f", "deep");
  // The 3900-character target grows by "/workspaces", two "/"-plus-150 parts and "/f", past
  // Linux's usual 4096-byte path limit, so creating the deep folder fails only under the target.
  fs::path target = long_folder(h.tmp, 3900);
  fs::create_directories(target);

  auto e = invoke_err("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  // workspaces is critical: its failure aborts the move, leaves no partial copy at the target and
  // writes no setting.
  EXPECT_TRUE(e.starts_with("关键目录 workspaces 复制失败，已中止迁移，配置未更改。错误: create dir ")) << e;
  EXPECT_FALSE(fs::exists(target / "workspaces"));
  EXPECT_FALSE(fs::exists(h.def / "root_config.json"));
  EXPECT_EQ(resolve_root_dir(), h.def);
  EXPECT_EQ(read_text(h.def / "workspaces" / std::string(150, 'a') / std::string(150, 'b') / "f"), "deep");
  // The abort also leaves items that were not involved, like state.json, untouched in the old
  // root.
  EXPECT_EQ(read_text(h.def / "state.json"), "{\"configVersion\":2}");
}

TEST(Relocate, IncompleteOrSkippedItemsStayInOldRoot) {
  Home h;
  populate(h.def);
  // A FIFO in logs cannot be copied: the logs copy is incomplete.
  ASSERT_EQ(::mkfifo((h.def / "logs" / "pipe").c_str(), 0600), 0);
  // A non-critical folder that fails outright.
  write_text(h.def / "modules" / std::string(150, 'a') / std::string(150, 'b') / "f", "deep");
  // The same over-long target, but here the too-deep folder is under modules, which is not
  // critical, so the move goes on.
  fs::path target = long_folder(h.tmp, 3900);
  // The target already holds a state.json of the program: the source's is skipped.
  write_text(target / "state.json", "{\"configVersion\":1,\"target\":true}");

  auto v = invoke_ok("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  EXPECT_EQ(v["currentRoot"], target.string());
  // Copied in full and removed from the old root.
  EXPECT_TRUE(fs::exists(target / "workspaces" / "w1" / ".env"));
  EXPECT_FALSE(fs::exists(h.def / "workspaces"));
  EXPECT_FALSE(fs::exists(h.def / "venv"));
  EXPECT_FALSE(fs::exists(h.def / "cli.json"));
  // Not copied in full: kept whole under another name, out of the way of a
  // move back. Failed or skipped: kept where it was. Each is named.
  EXPECT_EQ(read_text(target / "logs" / "frontend.log"), "line\n");
  // logs was copied except for the FIFO, so the old folder is renamed aside with a
  // logs.brivok-kept- prefix instead of deleted, keeping the pipe and leaving the name free for a
  // move back.
  EXPECT_FALSE(fs::exists(h.def / "logs"));
  fs::path logs_aside;
  for (const auto& e : fs::directory_iterator(h.def))
    if (e.path().filename().string().rfind("logs.brivok-kept-", 0) == 0) logs_aside = e.path();
  ASSERT_FALSE(logs_aside.empty());
  EXPECT_EQ(read_text(logs_aside / "frontend.log"), "line\n");
  // symlink_status inspects the FIFO itself without opening it.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(logs_aside / "pipe")));
  EXPECT_TRUE(fs::exists(h.def / "modules" / std::string(150, 'a')));
  EXPECT_FALSE(fs::exists(target / "modules"));
  // The target's own state.json is kept, and the source's stays unchanged in the old root.
  EXPECT_EQ(read_text(h.def / "state.json"), "{\"configVersion\":2}");
  EXPECT_EQ(read_text(target / "state.json"), "{\"configVersion\":1,\"target\":true}");
  std::vector<std::string> named;
  // Each kept note starts with the item name before the first colon; only those names and their
  // order are compared.
  for (const auto& k : v["kept"]) named.push_back(k.get<std::string>().substr(0, k.get<std::string>().find(':')));
  EXPECT_EQ(named, (std::vector<std::string>{"modules", "state.json", "logs"})) << v.dump();
}

TEST(Relocate, ExistingWorkspacesAtTargetAreKept) {
  Home h;
  populate(h.def);
  fs::path target = h.tmp / "t";
  // An existing workspaces folder at the target makes the source's workspaces be skipped whole,
  // not merged.
  write_text(target / "workspaces" / "other" / ".env", "X=1\n");
  invoke_ok("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  EXPECT_FALSE(fs::exists(target / "workspaces" / "w1"));
  EXPECT_TRUE(fs::exists(target / "workspaces" / "other" / ".env"));
  // w1 is neither copied in nor removed, while other items such as venv still move.
  EXPECT_TRUE(fs::exists(h.def / "workspaces" / "w1" / ".env"));  // not copied, not removed
  EXPECT_TRUE(fs::exists(target / "venv" / "bin" / "python3"));
}

TEST(Relocate, EnvOverrideRootStaysIntact) {
  Home h;
  fs::path env_root = h.tmp / "envroot";
  populate(env_root);
  // BRIVOK_ROOT is set for this test's scope only, overriding the default root.
  ScopedEnv over("BRIVOK_ROOT", env_root.string());
  fs::path target = h.tmp / "t";
  // The override stays the root in use, so the target receives a copy and is recorded as custom,
  // but the override root is not emptied.
  auto v = invoke_ok("set_custom_root_dir", {{"path", target.string()}, {"migrate", true}});
  EXPECT_EQ(v["currentRoot"], env_root.string());
  EXPECT_EQ(v["customRoot"], target.string());
  EXPECT_TRUE(fs::exists(target / "workspaces" / "w1" / ".env"));
  // Still the root in use: nothing removed from it.
  EXPECT_TRUE(fs::exists(env_root / "workspaces" / "w1" / ".env"));
  EXPECT_TRUE(fs::exists(env_root / "state.json"));
}

TEST(CopyDirRecursive, CopiesTreeAndLinksAsLinks) {
  TempDir d;
  write_text(d.path() / "src" / "a" / "b.txt", "b");
  write_text(d.path() / "outside" / "secret", "s");
  // One link points outside the tree and one ".." link forms a loop; both must be copied as links,
  // so the copy neither pulls in outside files nor recurses forever.
  fs::create_directory_symlink(d.path() / "outside", d.path() / "src" / "link");
  fs::create_directory_symlink("..", d.path() / "src" / "a" / "loop");
  ASSERT_TRUE(copy_dir_recursive(d.path() / "src", d.path() / "dst").ok());
  EXPECT_EQ(read_text(d.path() / "dst" / "a" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(d.path() / "dst" / "link"));
  EXPECT_TRUE(fs::is_symlink(d.path() / "dst" / "a" / "loop"));
  // A missing source fails with an error starting "read dir <path>: ".
  auto missing = copy_dir_recursive(d.path() / "nope", d.path() / "dst2");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("read dir " + (d.path() / "nope").string() + ": ")) << missing.error();
}

}  // namespace
}  // namespace brivok
