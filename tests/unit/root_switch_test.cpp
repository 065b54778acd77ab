// A change of the data root is whole or nothing: faults at each step of a
// set-root and of a move (before, between and after the writes of
// custom_root.txt and root_config.json, and in the clean-up of the old root)
// leave the root in use and every folder as they were, or end in a complete
// switch that names what it left behind. Faults are provoked in ways root
// meets too: a folder or a link into a missing folder where a file goes, and,
// in a private mount namespace, a disk with room for one small file, a
// read-only disk and a mount point that cannot be replaced.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "platform/fsutil.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::tree_of;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// The entries of `t` at or below the migrated items.
std::map<std::string, std::string> items_of(const std::map<std::string, std::string>& t) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, what] : t) {
    for (const char* name : {"/workspaces", "/logs", "/state.json"})
      if (rel == name || rel.starts_with(std::string(name) + "/")) out[rel] = what;
  }
  return out;
}

std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k)) out += "  gone: " + k + "\n";
    else if (b.at(k) != v) out += "  changed: " + k + "\n";
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += "  new: " + k + "\n";
  return out;
}

bool name_taken(const fs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

// The folders of one case: HOME (the default root below it) and a place
// elsewhere for the custom roots, all in `base`.
struct Scene {
  fs::path base, home, def, r0, r1;
  explicit Scene(const fs::path& b)
      : base(b), home(b / "home"), def(b / "home" / ".brivok"), r0(b / "elsewhere" / "r0"), r1(b / "elsewhere" / "r1") {
    fs::create_directories(home);
    fs::create_directories(b / "elsewhere");
  }
};

void populate(const fs::path& root) {
  write_text(root / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
  write_text(root / "workspaces" / "w1" / "data" / "notes.txt", "abc");
  write_text(root / "logs" / "frontend.log", "line\n");
  write_text(root / "state.json",
             "{\"configVersion\":2,\"currentWorkspaceId\":\"w1\",\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
}

// What is done to the root. Back, Reset and MoveOn start from a move to r0.
enum class Op { Set, Move, Back, Reset, MoveOn };
const char* op_name(Op op) {
  switch (op) {
    case Op::Set: return "set r0";
    case Op::Move: return "move to r0";
    case Op::Back: return "move back";
    case Op::Reset: return "reset";
    case Op::MoveOn: return "move on from r0 to r1";
  }
  return "";
}
bool starts_at_r0(Op op) { return op == Op::Back || op == Op::Reset || op == Op::MoveOn; }

struct Row {
  const char* what;
  std::vector<Op> ops;
  // Before the data is in place (mounts that hide what a folder holds).
  std::function<void(const Scene&)> prepare;
  // Right before the call.
  std::function<void(const Scene&)> provoke;
  // The answer: an error text, or "" for success.
  std::string error;
  // On success: the items named in the answer's "kept" (they stay in the old root).
  std::vector<std::string> kept;
  bool needs_mounts = false;
};

Result<RootDirInfo> run_op(const Scene& sc, Op op) {
  switch (op) {
    case Op::Set: return set_custom_root_dir(sc.r0.string(), false);
    case Op::Move: return set_custom_root_dir(sc.r0.string(), true);
    case Op::Back: return set_custom_root_dir(std::nullopt, true);
    case Op::Reset: return set_custom_root_dir(std::nullopt, false);
    case Op::MoveOn: return set_custom_root_dir(sc.r1.string(), true);
  }
  return err("no such op");
}

// Runs one row in `base` (HOME pointing into it) and answers what went wrong,
// "" when nothing did.
std::string run_row(const fs::path& base, const Row& row, Op op) {
  ScopedEnv no_override("BRIVOK_ROOT", nullptr);
  const Scene sc(base);
  ScopedEnv home("HOME", sc.home.string());
  if (row.prepare) row.prepare(sc);
  populate(sc.def);
  if (starts_at_r0(op)) {
    auto first = set_custom_root_dir(sc.r0.string(), true);
    if (!first.ok()) return "the first move failed: " + first.error();
  }
  if (row.provoke) row.provoke(sc);

  const fs::path old_root = resolve_root_dir();
  const fs::path new_root = op == Op::Set || op == Op::Move ? sc.r0 : op == Op::MoveOn ? sc.r1 : sc.def;
  const auto before = tree_of(base);
  const auto old_items = items_of(tree_of(old_root));
  auto r = run_op(sc, op);
  const auto after = tree_of(base);
  const fs::path root_after = resolve_root_dir();

  std::string problems;
  auto problem = [&](const std::string& text) { problems += text + "\n"; };
  if (!row.error.empty()) {
    if (r.ok()) return "answered success, want \"" + row.error + "\"";
    if (r.error() != row.error) problem("answered \"" + r.error() + "\", want \"" + row.error + "\"");
    if (root_after != old_root) problem("the root in use is " + root_after.string() + ", was " + old_root.string());
    if (before != after) problem("the folders changed:\n" + differences(before, after));
    return problems;
  }
  if (!r.ok()) return "answered \"" + r.error() + "\", want success";
  if (root_after != new_root) problem("the root in use is " + root_after.string() + ", want " + new_root.string());
  const auto stored = read_root_config();
  const bool to_default = new_root == sc.def;
  if (to_default ? stored.has_value() : stored != new_root.string())
    problem("root_config.json holds " + stored.value_or("null"));
  if (to_default ? name_taken(sc.def / "custom_root.txt")
                 : !name_taken(sc.def / "custom_root.txt") || read_text(sc.def / "custom_root.txt") != new_root.string())
    problem("custom_root.txt is not what the root in use makes it");
  const bool migrated = op == Op::Move || op == Op::Back || op == Op::MoveOn;
  if (migrated && items_of(tree_of(new_root)) != old_items)
    problem("the new root does not hold the items whole:\n" + differences(old_items, items_of(tree_of(new_root))));
  const auto old_after = items_of(tree_of(old_root));
  if (!migrated || !row.kept.empty()) {
    if (old_after != old_items) problem("the old root's items changed:\n" + differences(old_items, old_after));
  } else if (!old_after.empty()) {
    problem("the old root still holds moved items:\n" + differences({}, old_after));
  }
  const auto& kept = r.value().kept;
  if (kept.size() != row.kept.size()) problem("the answer names " + std::to_string(kept.size()) + " items kept");
  for (size_t i = 0; i < kept.size() && i < row.kept.size(); ++i)
    if (!kept[i].starts_with(row.kept[i] + ": ") || kept[i].find((old_root / row.kept[i]).string()) == std::string::npos)
      problem("kept note " + std::to_string(i) + ": " + kept[i]);
  // Nothing of the switch's own stays: no temporary, staged or set-aside
  // name. Only while old items it could not take away stay under their
  // names does the run's record (with its mark) stay in the default root,
  // for a later call to settle and name them.
  const bool items_stay = migrated && !row.kept.empty();
  bool record_stays = false;
  for (const auto& [rel, what] : after) {
    if (rel.find(".brivok-") == std::string::npos || rel.ends_with("/.brivok-root")) continue;
    if (items_stay && rel.starts_with("/home/.brivok/.brivok-move-")) {
      record_stays = record_stays || rel.ends_with(".json");
      continue;
    }
    problem("left behind: " + rel);
  }
  if (items_stay && !record_stays) problem("no record names the items that stay");
  return problems;
}

std::string errno_says(int e) { return platform::errno_text(e); }

// Fills the filesystem of `dir` until one block is free.
void fill_to_one_free_block(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(dir.c_str(), &sv), 0);
  const std::string block(sv.f_bsize, 'f');
  off_t size = 0;
  while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += sv.f_bsize;
  ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(sv.f_bsize)), 0);
  ::close(fd);
  ASSERT_EQ(::statvfs(dir.c_str(), &sv), 0);
  ASSERT_EQ(sv.f_bavail, 1u);
}

void mount_tmpfs(const fs::path& at, const char* size) {
  fs::create_directories(at);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()), 0) << at;
}

void make_read_only(const fs::path& mount_point) {
  ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << mount_point;
}

// Puts a file holding `text` (from a folder of its own) over `file`, which
// then cannot be replaced or renamed: the system answers EBUSY.
void bind_file_over(const Scene& sc, const fs::path& file, const std::string& text) {
  if (!name_taken(file)) write_text(file, text);
  const fs::path source = sc.base / "bound" / file.filename();
  write_text(source, text);
  ASSERT_EQ(::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << file;
}

std::vector<Row> rows() {
  const std::vector<Op> all = {Op::Set, Op::Move, Op::Back, Op::Reset, Op::MoveOn};
  const std::vector<Op> setting = {Op::Set, Op::Move, Op::MoveOn};
  const std::vector<Op> resetting = {Op::Back, Op::Reset};
  auto write_mirror = [](const std::string& cause) { return "write custom_root.txt failed: " + cause; };
  auto write_record = [](const std::string& cause) { return "write root_config.json failed: " + cause; };
  return {
      {"no fault", all, {}, {}, "", {}, false},
      // custom_root.txt cannot be written (it used to be written after the record).
      {"a folder where custom_root.txt goes", setting, {},
       [](const Scene& sc) {
         fs::remove(sc.def / "custom_root.txt");
         fs::create_directories(sc.def / "custom_root.txt" / "mine");
       },
       write_mirror(errno_says(EISDIR)), {}, false},
      // The record, the switch itself, cannot be replaced: custom_root.txt,
      // already in place, goes back as it was.
      {"a folder where root_config.json goes", {Op::Set, Op::Move}, {},
       [](const Scene& sc) { fs::create_directories(sc.def / "root_config.json"); },
       write_record(errno_says(EISDIR)), {}, false},
      {"a file where the default root goes", {Op::Set, Op::Move}, {},
       [](const Scene& sc) {
         fs::rename(sc.def, sc.base / "data-aside");
         write_text(sc.def, "not a folder");
       },
       "create default root dir failed: " + errno_says(ENOTDIR), {}, false},
      // In a private mount namespace.
      {"a home disk with room for one small file", {Op::Set, Op::Move},
       [](const Scene& sc) { mount_tmpfs(sc.home, "256k"); },
       [](const Scene& sc) { fill_to_one_free_block(sc.home); },
       write_mirror(errno_says(ENOSPC)), {}, true},
      {"custom_root.txt a link to a file on a read-only disk", setting, {},
       [](const Scene& sc) {
         mount_tmpfs(sc.base / "ro", "64k");
         write_text(sc.base / "ro" / "mirror.txt", "earlier");
         make_read_only(sc.base / "ro");
         fs::remove(sc.def / "custom_root.txt");
         fs::create_symlink(sc.base / "ro" / "mirror.txt", sc.def / "custom_root.txt");
       },
       write_mirror(errno_says(EROFS)), {}, true},
      {"custom_root.txt a mount point", setting, {},
       [](const Scene& sc) { bind_file_over(sc, sc.def / "custom_root.txt", "earlier"); },
       write_mirror(errno_says(EBUSY)), {}, true},
      {"custom_root.txt a mount point, on the way back", resetting, {},
       [](const Scene& sc) { bind_file_over(sc, sc.def / "custom_root.txt", sc.r0.string()); },
       "remove custom_root.txt failed: " + errno_says(EBUSY), {}, true},
      {"root_config.json a mount point", all, {},
       [](const Scene& sc) {
         const std::string record = name_taken(sc.def / "root_config.json") ? read_text(sc.def / "root_config.json")
                                                                             : "{\n  \"custom_root\": null\n}";
         bind_file_over(sc, sc.def / "root_config.json", record);
       },
       write_record(errno_says(EBUSY)), {}, true},
      // After the switch: the old root cannot give up its items.
      {"the old root on a read-only disk", {Op::Back, Op::MoveOn},
       [](const Scene& sc) { mount_tmpfs(sc.r0, "1m"); },
       [](const Scene& sc) { make_read_only(sc.r0); },
       "", {"workspaces", "logs", "state.json"}, true},
  };
}

TEST(RootSwitch, FaultsAtEachStepChangeEverythingOrNothing) {
  for (const auto& row : rows()) {
    if (row.needs_mounts) continue;
    for (Op op : row.ops) {
      TempDir dir;
      const fs::path base = fs::canonical(dir.path());
      EXPECT_EQ(run_row(base, row, op), "") << row.what << ", " << op_name(op);
    }
  }
}

// Runs the row in a child process with a private mount namespace; answers
// what went wrong, or "no namespace" when the machine makes none.
std::string run_row_in_namespace(const fs::path& base, const Row& row, Op op) {
  const fs::path out = base / "outcome.txt";
  const fs::path scene = base / "scene";
  fs::create_directories(scene);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string result = test::enter_private_mount_namespace() ? run_row(scene, row, op) : "no namespace";
    // A failed ASSERT in the set-up returns early: say so.
    if (::testing::Test::HasFatalFailure()) result += "a set-up step failed\n";
    std::ofstream(out) << result;
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st)) return "the child ended with status " + std::to_string(st);
  return read_text(out);
}


TEST(RootSwitch, FaultsOfFullReadOnlyAndBusyPlacesChangeEverythingOrNothing) {
  if (!test::private_mount_namespaces_usable()) GTEST_SKIP() << "this machine makes no private mount namespace";
  for (const auto& row : rows()) {
    if (!row.needs_mounts) continue;
    for (Op op : row.ops) {
      TempDir dir;
      const fs::path base = fs::canonical(dir.path());
      EXPECT_EQ(run_row_in_namespace(base, row, op), "") << row.what << ", " << op_name(op);
    }
  }
}

}  // namespace
}  // namespace brivok
