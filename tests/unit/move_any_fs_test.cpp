// Moves of the data root where the file system will not rename the old
// root's folders (an overlay home whose default root lies in the lower
// layer, as in containers) or cannot remove them at all: nothing of the data
// stays under the old root's names, what cannot be removed is named by every
// later move and never taken for data, and a move back reads the newest data.
// Each case runs in a child process with a private mount namespace.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/logs.hpp"
#include "data/paths.hpp"
#include "data/relocation.hpp"
#include "data/workspace.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

const char* const kItems[] = {"workspaces", "venv", "runtime", "run", "logs", "modules", "bin", "state.json", "cli.json"};

void populate(const fs::path& root) {
  write_text(root / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
  write_text(root / "workspaces" / "w1" / "data" / "notes.txt", "abc");
  write_text(root / "logs" / "frontend.log", "line\n");
  write_text(root / "cli.json", "{}");
  write_text(root / "state.json",
             R"({"configVersion":2,"currentWorkspaceId":"w1","workspaces":[{"id":"w1","name":"W"}]})");
}

bool name_taken(const fs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

// The items of a root that stand in `folder` under their own names.
std::string items_in(const fs::path& folder) {
  std::string out;
  for (const char* name : kItems)
    if (name_taken(folder / name)) out += std::string(out.empty() ? "" : ", ") + name;
  return out;
}

// Names in `folder` that a move uses on its way (staging, removing, records),
// kept-aside names excepted.
std::string move_names_in(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".brivok-") != std::string::npos && name != ".brivok-root" &&
        name.find(".brivok-kept-") == std::string::npos)
      out += " " + name;
  }
  return out;
}

// The folder kept aside for `item` in `folder`, if any.
std::optional<fs::path> kept_aside(const fs::path& folder, const std::string& item) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(item + ".brivok-kept-")) return it->path();
  return std::nullopt;
}


// HOME below `base`, either a plain folder or an overlay whose lower layer
// holds the default root as `fill` made it (folders there are not renamed
// by the file system: redirect_dir=off); r0 and r1 elsewhere.
struct Scene {
  fs::path base, home, def, r0, r1;
  std::optional<ScopedEnv> home_env;
  ScopedEnv no_override{"BRIVOK_ROOT", nullptr};

  Scene(const fs::path& b, bool overlay, const std::function<void(const fs::path& def)>& fill)
      : base(b), home(b / "home"), def(b / "home" / ".brivok"), r0(b / "elsewhere" / "r0"),
        r1(b / "elsewhere" / "r1") {
    fs::create_directories(b / "elsewhere");
    fs::create_directories(home);
    home_env.emplace("HOME", home.string());
    if (!overlay) {
      fill(def);
      return;
    }
    const fs::path lower = b / "lower", upper = b / "upper", work = b / "work";
    fill(lower / ".brivok");
    fs::create_directories(upper);
    fs::create_directories(work);
    if (auto failed = test::mount_overlay(lower, upper, work, home); !failed.empty()) throw std::runtime_error(failed);
    // As in containers: the folders of the lower layer keep their names.
    if (::rename((def / "workspaces").c_str(), (def / "renamed").c_str()) == 0 || errno != EXDEV)
      throw std::runtime_error("the overlay renamed a folder of its lower layer");
  }
};

std::string opt_text(const std::optional<fs::path>& p) { return p ? p->string() : "the default root"; }

// A move that must succeed; its problems, with the notes it kept.
std::string must_move(const std::optional<fs::path>& to, std::vector<std::string>* kept = nullptr) {
  auto moved = set_custom_root_dir(to ? std::optional<std::string>(to->string()) : std::nullopt, true);
  if (!moved.ok()) return "the move to " + opt_text(to) + " failed: " + moved.error() + "\n";
  if (kept) *kept = moved.value().kept;
  else if (!moved.value().kept.empty()) return "the move to " + opt_text(to) + " kept: " + moved.value().kept[0] + "\n";
  return "";
}

// The workspace's notes as the command reads them.
std::string notes() {
  auto r = workspace_read_file("w1", "data/notes.txt");
  return r.ok() ? r.value() : "read failed: " + r.error();
}

// Old items the clean-up cannot simply rename out of the way. The user's
// write at a step of the move lands in the old workspaces after the last look.
struct Row {
  const char* what;
  std::function<void(const fs::path& def)> fill;
  const char* write_at;                 // a step of the move, or ""
  std::vector<std::string> kept_aside;  // items the answer names as kept aside
};

const Row kRows[] = {
    {"the default root as it is", populate, "", {}},
    // Not copied in full: kept whole under another name.
    {"a FIFO in logs",
     [](const fs::path& def) {
       populate(def);
       if (::mkfifo((def / "logs" / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
     },
     "", {"logs"}},
    // Judged before it goes, where it stands: kept whole under another name.
    {"written after the last look", populate, "last look done", {"workspaces"}},
};

// The move from the default root on an overlay to r0 and back: each leaves
// nothing of the data under the old root's names, and the move back reads
// what was written in r0.
TEST(MoveAnyFs, AFolderTheFileSystemWillNotRenameIsCopiedAndRemoved) {
  if (auto why = test::why_no_overlay()) GTEST_SKIP() << *why;
  for (const auto& row : kRows) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const std::string problems = test::in_child_process(base, [&](bool entered) -> std::string {
      if (!entered) return "no private mount namespace";
      Scene sc(base, true, row.fill);
      std::string out;
      set_move_step_hook([&](const std::string& s) {
        if (s == row.write_at) write_text(sc.def / "workspaces" / "w1" / "data" / "late.txt", "late");
      });
      std::vector<std::string> kept;
      out += must_move(sc.r0, &kept);
      set_move_step_hook({});
      if (!out.empty()) return out;
      if (resolve_root_dir() != sc.r0) out += "the root in use is " + resolve_root_dir().string() + "\n";
      if (auto left = items_in(sc.def); !left.empty()) out += "left under the old root's names: " + left + "\n";
      if (auto names = move_names_in(sc.def); !names.empty()) out += "left in the old root:" + names + "\n";
      if (kept.size() != row.kept_aside.size()) out += "the answer names " + std::to_string(kept.size()) + " items\n";
      for (const auto& item : row.kept_aside) {
        const auto aside = kept_aside(sc.def, item);
        if (!aside) {
          out += item + " is not kept aside\n";
          continue;
        }
        bool named = false;
        for (const auto& k : kept) named = named || (k.starts_with(item + ": ") && k.find(aside->string()) != std::string::npos);
        if (!named) out += "the answer does not name " + aside->string() + "\n";
        const fs::path whole = item == "logs" ? *aside / "frontend.log" : *aside / "w1" / "data" / "late.txt";
        if (!fs::exists(whole)) out += whole.string() + " is not kept\n";
      }
      if (notes() != "abc") out += "after the move the notes read " + notes() + "\n";

      if (auto w = workspace_write_file("w1", "data/notes.txt", "newest"); !w.ok()) out += "write: " + w.error() + "\n";
      if (auto a = append_frontend_log({"in r0"}); !a.ok()) out += "log: " + a.error() + "\n";
      out += must_move(std::nullopt);
      if (resolve_root_dir() != sc.def) out += "back: the root in use is " + resolve_root_dir().string() + "\n";
      if (notes() != "newest") out += "back: the notes read " + notes() + "\n";
      if (read_text(sc.def / "logs" / "frontend.log") != "line\nin r0\n") out += "back: frontend.log is not r0's\n";
      if (auto left = items_in(sc.r0); !left.empty()) out += "back: left in r0: " + left + "\n";
      if (auto names = move_names_in(sc.def); !names.empty()) out += "back: left in the default root:" + names + "\n";
      return out;
    });
    EXPECT_EQ(problems, "") << row.what;
  }
}

// An old root that cannot give up its items after the switch. What stays is
// named by every later move, a move or set to that folder is refused while
// it stays (it is not the data in use), and once it can go the next move
// takes it away and the data moves there whole.
void remount(const fs::path& at, unsigned long flags) {
  if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | flags, nullptr) != 0)
    throw std::runtime_error("remount " + at.string() + ": " + std::strerror(errno));
}

TEST(MoveAnyFs, WhatCannotBeRemovedIsNamedAndNeverTakenForData) {
  if (!test::private_mount_namespaces_usable()) GTEST_SKIP() << "this machine makes no private mount namespace";
  struct Case {
    const char* what;
    bool overlay;
    bool stuck_is_default;  // the stuck root is the default root (else r0, with the data in the default root after)
    std::function<void(const Scene&)> stick, release;
    std::vector<std::string> left;
    bool writable = true;  // the stuck root takes new files (a read-only one refuses to be a root anyway)
  } const cases[] = {
      {"r0 on a disk made read-only", false, false,
       [](const Scene& sc) { remount(sc.r0, MS_RDONLY); },
       [](const Scene& sc) { remount(sc.r0, 0); },
       {"workspaces", "logs", "state.json", "cli.json"}, false},
      {"r0's workspaces a mount point", false, false,
       [](const Scene& sc) {
         const fs::path ws = sc.r0 / "workspaces";
         if (::mount(ws.c_str(), ws.c_str(), nullptr, MS_BIND, nullptr) != 0)
           throw std::runtime_error("bind " + ws.string() + ": " + std::strerror(errno));
       },
       [](const Scene& sc) { ::umount2((sc.r0 / "workspaces").c_str(), MNT_DETACH); },
       {"workspaces"}},
      // Removed where it stands up to the file it cannot remove.
      {"the default root on an overlay, a file in it a mount point", true, true,
       [](const Scene& sc) {
         write_text(sc.base / "bound", "abc");
         const fs::path file = sc.def / "workspaces" / "w1" / "data" / "notes.txt";
         if (::mount((sc.base / "bound").c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
           throw std::runtime_error("bind " + file.string() + ": " + std::strerror(errno));
       },
       [](const Scene& sc) { ::umount2((sc.def / "workspaces" / "w1" / "data" / "notes.txt").c_str(), MNT_DETACH); },
       {"workspaces"}},
  };
  const auto no_overlay = test::why_no_overlay();
  std::string not_run;
  for (const auto& c : cases) {
    if (c.overlay && no_overlay) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.what;
      continue;
    }
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const std::string problems = test::in_child_process(base, [&](bool entered) -> std::string {
      if (!entered) return "no private mount namespace";
      Scene sc(base, c.overlay, populate);
      fs::create_directories(sc.r0);
      if (::mount("tmpfs", sc.r0.c_str(), "tmpfs", 0, "size=8m") != 0) return "cannot mount a tmpfs at r0\n";
      // The stuck root and where the data goes from it (none: the default root).
      const std::optional<fs::path> stuck = c.stuck_is_default ? std::nullopt : std::optional(sc.r0);
      const std::optional<fs::path> away = c.stuck_is_default ? std::optional(sc.r0) : std::nullopt;
      const fs::path stuck_dir = stuck.value_or(sc.def);
      std::string out;
      if (!c.stuck_is_default) out += must_move(sc.r0);
      if (!out.empty()) return out;
      c.stick(sc);
      std::vector<std::string> kept;
      out += must_move(away, &kept);
      if (!out.empty()) return out;
      auto names_all = [&](const std::vector<std::string>& notes, const std::string& when) {
        for (const auto& item : c.left) {
          bool named = false;
          for (const auto& k : notes) named = named || k.find((stuck_dir / item).string()) != std::string::npos;
          if (!named) out += when + ": " + (stuck_dir / item).string() + " is not named\n";
        }
      };
      names_all(kept, "the move away");
      if (auto w = workspace_write_file("w1", "data/notes.txt", "newest"); !w.ok()) out += "write: " + w.error() + "\n";

      // Back to the stuck root, with or without the data: refused, naming what stays.
      for (bool migrate : {true, false}) {
        const fs::path in_use = resolve_root_dir();
        auto back = set_custom_root_dir(stuck ? std::optional(stuck->string()) : std::nullopt, migrate);
        const std::string how = migrate ? "the move back" : "the set back";
        if (back.ok()) {
          out += how + " succeeded; the notes read " + notes() + "\n";
          return out;
        }
        if (c.writable && back.error().find((stuck_dir / c.left[0]).string()) == std::string::npos)
          out += how + " does not name what stays: " + back.error() + "\n";
        if (resolve_root_dir() != in_use) out += how + " changed the root in use\n";
      }
      if (notes() != "newest") out += "the notes read " + notes() + "\n";

      // Another move meets it and names it again.
      out += must_move(sc.r1, &kept);
      names_all(kept, "the move on to r1");

      c.release(sc);
      out += must_move(stuck);
      if (resolve_root_dir() != stuck_dir) out += "the root in use is " + resolve_root_dir().string() + "\n";
      if (notes() != "newest") out += "at last the notes read " + notes() + "\n";
      if (auto names = move_names_in(sc.def); !names.empty()) out += "left in the default root:" + names + "\n";
      if (auto names = move_names_in(stuck_dir); !names.empty()) out += "left in the stuck root:" + names + "\n";
      if (auto left = items_in(sc.r1); !left.empty()) out += "left in r1: " + left + "\n";
      return out;
    });
    EXPECT_EQ(problems, "") << c.what;
  }
  if (!not_run.empty()) GTEST_SKIP() << "not run: " << not_run << " (" << *no_overlay << ")";
}

}  // namespace
}  // namespace brivok
