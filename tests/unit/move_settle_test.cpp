// Settling a dead data-root move: what its record names is judged before
// anything goes, and only the run's own copies go. The records here are
// written by hand, as a run leaves them or as anyone could write them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <string>
#include <vector>

#include "data/move_record.hpp"
#include "data/relocation.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::write_text;

// An entry's identity as a run records it: device, inode and birth time.
json id_at(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0)
    throw std::runtime_error("statx " + p.string());
  json born = nullptr;
  if (sx.stx_mask & STATX_BTIME) born = json::array({sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec});
  return {{"dev", static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor))},
          {"ino", static_cast<std::uint64_t>(sx.stx_ino)},
          {"born", born}};
}

json placed_item(const std::string& name, const json& id) { return {{"name", name}, {"id", id}}; }
json retired_item(const std::string& name, const json& id) { return {{"name", name}, {"id", id}, {"keep", false}}; }

// HOME in a temporary folder with the user's own bin, workspaces and
// state.json in it; the default root (in use, no root_config.json) with the
// program's data; `t` and `r0`, custom roots the program set up elsewhere
// (each with its ownership record); `out`, a folder of the user's outside
// every root.
struct Scene {
  test::TempHome h;
  fs::path home = h.tmp / "home", t = h.tmp / "disk" / "t", r0 = h.tmp / "disk" / "r0", out = h.tmp / "outside";
  const std::string run = "1-ab";

  Scene() {
    write_text(h.def / "workspaces" / "w1" / "data" / "notes.txt", "abc");
    write_text(h.def / "logs" / "frontend.log", "line\n");
    write_text(h.def / "state.json", "{\"configVersion\":2,\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
    write_text(home / "bin" / "tool", "#!/bin/sh\n");
    write_text(home / "workspaces" / "proj" / "f", "mine");
    write_text(home / "state.json", "{\"mine\":true}");
    write_text(out / "workspaces" / "proj" / "f", "mine too");
    for (const fs::path& root : {t, r0}) write_text(root / ".brivok-root", "{\"foreign\": []}");
  }

  fs::path record_file() const { return h.def / (".brivok-move-" + run + ".json"); }
  fs::path mark_file() const { return h.def / (".brivok-move-" + run + ".target"); }

  // A record of this run from `source` to `target`, written before the
  // switch (root_config.json absent then); the mark names `marked`.
  json record(const fs::path& source, const fs::path& target) const {
    return {{"run", run},
            {"decided", nullptr},
            {"source", source.string()},
            {"target", target.string()},
            {"rootConfigBefore", nullptr},
            {"rootConfigAfter", {{"dev", 1}, {"ino", 1}, {"born", nullptr}}},
            {"placed", json::array()},
            {"retire", json::array()}};
  }
  void leave(const json& rec, const fs::path& marked) const {
    write_text(record_file(), rec.dump(2));
    fs::create_symlink(marked, mark_file());
  }
  // root_config.json naming `root`, written by the run's switch: the record
  // holds its real identity as rootConfigAfter.
  void switch_to(json& rec, const fs::path& root) const {
    write_text(h.def / "root_config.json", json{{"custom_root", root.string()}}.dump(2));
    rec["rootConfigAfter"] = id_at(h.def / "root_config.json");
  }
  // The user's retire entries for bin, workspaces and state.json of `dir`.
  json retire_users(const fs::path& dir) const {
    json out = json::array();
    for (const char* name : {"bin", "workspaces", "state.json"})
      if (fs::exists(dir / name)) out.push_back(retired_item(name, id_at(dir / name)));
    return out;
  }
};

// Everything below the scene's folder but the files the settle itself keeps
// or rewrites in the default root (records, marks, custom_root.txt).
std::map<std::string, std::string> everything(const Scene& s) {
  auto tree = test::tree_of(s.h.tmp);
  std::erase_if(tree, [](const auto& e) {
    return e.first.starts_with("/home/.brivok/.brivok-move-") || e.first == "/home/.brivok/custom_root.txt";
  });
  return tree;
}

// Replaces the folder at `p` with a new one holding the user's thesis; the
// answer is the new folder's identity as device and inode with `born`, the
// birth time of the entry that stood there: what a record of the old entry
// looks like when the new folder got its inode back.
json replace_with_users_folder(const fs::path& p, const json& born) {
  fs::remove_all(p);
  write_text(p / "myproject" / "thesis.txt", "chapter 1");
  json id = id_at(p);
  id["born"] = born;
  return id;
}

struct Row {
  const char* what;
  // Leaves the record and what it names; answers the path a note must name.
  std::function<fs::path(Scene&)> leave;
};

const Row kRows[] = {
    {"finish, the source the user's home, retire entries with their real ids",
     [](Scene& s) {
       json rec = s.record(s.home, s.t);
       rec["decided"] = "finish";
       rec["retire"] = s.retire_users(s.home);
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"no decision, the real rootConfigAfter, the source the user's home",
     [](Scene& s) {
       json rec = s.record(s.home, s.t);
       rec["rootConfigBefore"] = {{"dev", 1}, {"ino", 2}, {"born", nullptr}};
       rec["retire"] = s.retire_users(s.home);
       s.switch_to(rec, s.t);
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"the user's folder as an undo target, marked too",
     [](Scene& s) {
       const fs::path proj = s.home / "projects";
       write_text(proj / "workspaces" / "proj" / "f", "mine");
       write_text(proj / "state.json", "{}");
       json rec = s.record(s.h.def, proj);
       rec["decided"] = "undo";
       rec["placed"] = {placed_item("workspaces", id_at(proj / "workspaces")),
                        placed_item("state.json", id_at(proj / "state.json"))};
       s.leave(rec, proj);
       return s.record_file();
     }},
    {"the source through a symbolic link to the home folder",
     [](Scene& s) {
       fs::create_symlink(s.home, s.h.tmp / "link");
       json rec = s.record(s.h.tmp / "link", s.t);
       rec["decided"] = "finish";
       rec["retire"] = s.retire_users(s.home);
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"the source through a symbolic link to a root of the program",
     [](Scene& s) {
       write_text(s.r0 / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       fs::create_symlink(s.r0, s.h.tmp / "link");
       json rec = s.record(s.h.tmp / "link", s.t);
       rec["placed"] = {placed_item("workspaces", id_at(s.t / "workspaces"))};
       rec["retire"] = {retired_item("workspaces", id_at(s.r0 / "workspaces"))};
       s.switch_to(rec, s.t);
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"\"..\" in the source",
     [](Scene& s) {
       json rec = s.record(s.h.def / "..", s.t);
       rec["decided"] = "finish";
       rec["retire"] = s.retire_users(s.home);
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"a source outside the roots",
     [](Scene& s) {
       json rec = s.record(s.out, s.t);
       rec["decided"] = "finish";
       rec["retire"] = s.retire_users(s.out);
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"a target outside the roots, not the one marked",
     [](Scene& s) {
       json rec = s.record(s.h.def, s.out);
       rec["decided"] = "undo";
       rec["placed"] = {placed_item("workspaces", id_at(s.out / "workspaces"))};
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"the root in use as an undo target",
     [](Scene& s) {
       json rec = s.record(s.t, s.h.def);
       rec["decided"] = "undo";
       rec["placed"] = {placed_item("workspaces", id_at(s.h.def / "workspaces")),
                        placed_item("state.json", id_at(s.h.def / "state.json"))};
       s.leave(rec, s.h.def);
       return s.record_file();
     }},
    {"the run's copy replaced by the user's folder on the same inode",
     [](Scene& s) {
       write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       const json copy = id_at(s.t / "workspaces");
       json rec = s.record(s.h.def, s.t);
       const json now = replace_with_users_folder(s.t / "workspaces", copy["born"]);
       if (now["ino"] == copy["ino"]) std::printf("(the new folder got the copy's inode back)\n");
       rec["placed"] = {placed_item("workspaces", now)};
       s.leave(rec, s.t);
       return s.t / "workspaces";
     }},
    {"an old item replaced by the user's folder on the same inode",
     [](Scene& s) {
       write_text(s.r0 / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       json rec = s.record(s.r0, s.t);
       rec["placed"] = {placed_item("workspaces", id_at(s.t / "workspaces"))};
       rec["retire"] = {retired_item("workspaces", replace_with_users_folder(s.r0 / "workspaces",
                                                                              id_at(s.r0 / "workspaces")["born"]))};
       s.switch_to(rec, s.t);
       s.leave(rec, s.t);
       return s.r0 / "workspaces";
     }},
    {"an old item whose copy is gone from the new root",
     [](Scene& s) {
       write_text(s.r0 / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       json rec = s.record(s.r0, s.t);
       rec["placed"] = {placed_item("workspaces", id_at(s.t / "workspaces"))};
       rec["retire"] = {retired_item("workspaces", id_at(s.r0 / "workspaces"))};
       fs::remove_all(s.t / "workspaces");  // the user removed it from the root in use
       s.switch_to(rec, s.t);
       s.leave(rec, s.t);
       return s.r0 / "workspaces";
     }},
    {"the target re-created as a new folder holding the user's workspaces",
     [](Scene& s) {
       write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       json rec = s.record(s.h.def, s.t);
       rec["placed"] = {placed_item("workspaces", id_at(s.t / "workspaces"))};
       fs::remove_all(s.t);
       write_text(s.t / "workspaces" / "myproject" / "thesis.txt", "chapter 1");
       s.leave(rec, s.t);
       return s.record_file();
     }},
    {"the target replaced by a symbolic link to a folder outside the roots",
     [](Scene& s) {
       write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
       json rec = s.record(s.h.def, s.t);
       rec["placed"] = {placed_item("workspaces", id_at(s.t / "workspaces"))};
       fs::remove_all(s.t);
       fs::create_symlink(s.out, s.t);
       s.leave(rec, s.t);
       return s.record_file();
     }},
};

// Nothing but the run's own copies is removed or moved (here there are
// none), and what stays is named in the notes a move answers with.
TEST(MoveSettle, ARecordMovesNothingButTheRunsOwnCopies) {
  for (const auto& row : kRows) {
    Scene s;
    const fs::path named = row.leave(s);
    const auto before = everything(s);
    const std::vector<std::string> notes = settle_dead_moves(s.h.def);
    EXPECT_EQ(everything(s), before) << row.what;
    std::string all;
    for (const auto& n : notes) all += n + "\n";
    EXPECT_NE(all.find(named.string()), std::string::npos) << row.what << ": " << all;
    EXPECT_EQ(read_text(s.home / "workspaces" / "proj" / "f"), "mine") << row.what;
    EXPECT_EQ(read_text(s.h.def / "workspaces" / "w1" / "data" / "notes.txt"), "abc") << row.what;
  }
}

// What a settle would leave is data to the preflight: the user's folder at
// the target counts as there, and a move skips it.
TEST(MoveSettle, ThePreflightCountsWhatStaysAsThere) {
  Scene s;
  const fs::path named = kRows[9].leave(s);
  ASSERT_EQ(named, s.t / "workspaces");
  auto pre = preflight_migrate_root(s.t.string());
  ASSERT_TRUE(pre.ok()) << pre.error();
  for (const auto& e : pre.value().entries) {
    if (e.name == "workspaces") {
      EXPECT_TRUE(e.existsAtTarget);
    }
  }
  auto moved = set_custom_root_dir(s.t.string(), true);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(read_text(s.t / "workspaces" / "myproject" / "thesis.txt"), "chapter 1");
  EXPECT_EQ(read_text(s.h.def / "workspaces" / "w1" / "data" / "notes.txt"), "abc");
}

// A record as a run leaves it still settles: its own copies go (undo), or
// the old items whose copies stand in the new root go (finish).
TEST(MoveSettle, TheRunsOwnCopiesStillGo) {
  {
    Scene s;
    write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
    write_text(s.t / ".brivok-migrating-logs-1-ab" / "frontend.log", "line\n");
    json rec = s.record(s.h.def, s.t);
    rec["placed"] = {placed_item("workspaces", id_at(s.t / "workspaces"))};
    s.leave(rec, s.t);
    EXPECT_EQ(settle_dead_moves(s.h.def), std::vector<std::string>{});
    EXPECT_EQ(test::tree_of(s.t).size(), 1u) << "only the ownership record stays";
    EXPECT_FALSE(fs::exists(s.record_file()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.mark_file())));
  }
  {
    Scene s;
    write_text(s.r0 / "workspaces" / "w1" / "data" / "notes.txt", "abc");
    write_text(s.r0 / "state.json", "{\"configVersion\":2}");
    write_text(s.t / "workspaces" / "w1" / "data" / "notes.txt", "abc");
    write_text(s.t / "state.json", "{\"configVersion\":2}");
    json rec = s.record(s.r0, s.t);
    for (const char* name : {"workspaces", "state.json"}) {
      rec["placed"].push_back(placed_item(name, id_at(s.t / name)));
      rec["retire"].push_back(retired_item(name, id_at(s.r0 / name)));
    }
    s.switch_to(rec, s.t);
    s.leave(rec, s.t);
    EXPECT_EQ(settle_dead_moves(s.h.def), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(s.r0 / "workspaces"));
    EXPECT_FALSE(fs::exists(s.r0 / "state.json"));
    EXPECT_EQ(read_text(s.t / "workspaces" / "w1" / "data" / "notes.txt"), "abc");
    EXPECT_FALSE(fs::exists(s.record_file()));
  }
}

}  // namespace
}  // namespace brivok
