// A typed root target as the user means it: "~" from the home folder, "."
// and ".." applied, repeated and trailing slashes dropped before the target
// is judged, made and stored; nothing is made on the way to a folder that is
// not the target. A ".." after a link goes where the system takes it (the
// parent of the place the link leads to); other links stay as typed. A root
// stored with ".." by an earlier version still leads to its data.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/path_check.hpp"
#include "data/paths.hpp"
#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// HOME in a temporary folder with the default root in use and holding a
// workspace; a folder elsewhere with a link to it from the home folder, a
// plain file and a loop of links in the home folder.
struct Scene {
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path home = base / "home";
  fs::path def = home / ".brivok";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
  Scene() {
    write_text(def / "workspaces" / "w1" / ".env", "API_PORT=18950\n");
    write_text(def / "state.json", "{\"configVersion\":2,\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
    fs::create_directories(base / "elsewhere" / "deep");
    fs::create_directories(home / "links");
    fs::create_directory_symlink(base / "elsewhere" / "deep", home / "links" / "to-deep");
    fs::create_symlink("loop-b", home / "links" / "loop-a");
    fs::create_symlink("loop-a", home / "links" / "loop-b");
    write_text(home / "afile", "mine");
  }
  // "@" in a typed path stands for the scene's folder.
  std::string typed(std::string text) const {
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, base.string());
    return text;
  }
};

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

bool below(const std::string& rel, const std::string& folder) {
  return rel == folder || rel.starts_with(folder + "/");
}

TEST(TypedRootTargets, StoredAndMadeAsTheUserMeansThem) {
  const struct {
    const char* typed;
    const char* stored;    // below the scene's folder
    const char* lands_in;  // where the data really goes, below the scene's folder
    std::set<std::string> made_on_the_way;  // new folders that hold the target
  } cases[] = {
      {"@/home/nx/../y", "home/y", "home/y", {}},
      {"@/home/a/./b//c/", "home/a/b/c", "home/a/b/c", {"home/a", "home/a/b"}},
      {"  ~/y/  ", "home/y", "home/y", {}},
      {"@//home///y", "home/y", "home/y", {}},
      {"~/x/../../home/./y/", "home/y", "home/y", {}},
      {"@/home/afile/../y", "home/y", "home/y", {}},
      // ".." after a link: the parent of where the link leads, as the system goes.
      {"@/home/links/to-deep/../y", "elsewhere/y", "elsewhere/y", {}},
      // A link with no ".." after it stays as typed.
      {"~/links/to-deep/z", "home/links/to-deep/z", "elsewhere/deep/z", {}},
      {"@/home/links/to-deep/z/../w", "home/links/to-deep/w", "elsewhere/deep/w", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Scene sc;
    const std::string typed = sc.typed(c.typed);
    const std::string stored = (sc.base / c.stored).string();
    const auto before = entries(sc.base);

    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", typed}});
    EXPECT_TRUE(pre.ok && pre.value["targetPath"] == stored) << pre.value.dump();

    auto set = test::invoke("set_custom_root_dir", {{"path", typed}, {"migrate", true}});
    if (!set.ok) {
      ADD_FAILURE() << set.value.dump();
      continue;
    }
    EXPECT_EQ(set.value["customRoot"], stored);
    EXPECT_EQ(set.value["currentRoot"], stored);
    EXPECT_EQ(read_root_config(), stored);
    EXPECT_EQ(read_text(sc.def / "custom_root.txt"), stored);
    EXPECT_EQ(resolve_root_dir(), fs::path(stored));
    EXPECT_EQ(read_text(sc.base / c.lands_in / "workspaces" / "w1" / ".env"), "API_PORT=18950\n");

    // Nothing new but the target, its content, the folders that hold it, and
    // the default root's records.
    std::set<std::string> made;
    for (const auto& e : entries(sc.base))
      if (!before.count(e) && !below(e, c.lands_in) && !below(e, "home/.brivok")) made.insert(e);
    EXPECT_EQ(made, c.made_on_the_way);
  }
}

TEST(TypedRootTargets, RefusedTargetsMakeNothing) {
  const std::string refused_home = "不能使用根目录、用户主目录及其上级目录或系统目录作为数据目录: ";
  const struct {
    const char* typed;
    std::string answer;
    bool whole;  // the whole error text, else its start
  } cases[] = {
      {"~", refused_home, false},
      {"~/", refused_home, false},
      {"~/links/..", refused_home, false},
      {"~/..", refused_home, false},
      {"~nobody/x", "请使用绝对路径（如 D:\\MyData\\.brivok 或 /data/brivok）", true},
      {"nx/../y", "请使用绝对路径（如 D:\\MyData\\.brivok 或 /data/brivok）", true},
      // A ".." after a link that leads nowhere stays as typed: the system's answer.
      {"~/links/loop-a/../y", "无法创建目标目录: " + platform::errno_text(ELOOP), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Scene sc;
    const auto before = entries(sc.base);
    for (bool migrate : {true, false}) {
      auto set = test::invoke("set_custom_root_dir", {{"path", c.typed}, {"migrate", migrate}});
      ASSERT_FALSE(set.ok) << set.value.dump();
      const std::string text = set.value.get<std::string>();
      if (c.whole) EXPECT_EQ(text, c.answer);
      else EXPECT_TRUE(text.starts_with(c.answer)) << text;
    }
    EXPECT_EQ(entries(sc.base), before);
    EXPECT_EQ(resolve_root_dir(), sc.def);
  }
}

// An earlier version stored "<home>/nx/../y" and made the empty "nx" on the
// way. With "nx" removed the root is still "<home>/y", where the data went.
TEST(TypedRootTargets, AStoredDotDotStillLeadsToTheData) {
  Scene sc;
  fs::create_directories(sc.home / "y");
  fs::rename(sc.def / "workspaces", sc.home / "y" / "workspaces");
  fs::rename(sc.def / "state.json", sc.home / "y" / "state.json");
  const std::string stored = (sc.home / "nx" / ".." / "y").string();
  write_text(sc.def / "root_config.json", "{\n  \"custom_root\": " + json(stored).dump() + "\n}");
  EXPECT_FALSE(fs::exists(sc.home / "nx"));
  EXPECT_EQ(resolve_root_dir(), sc.home / "y");
  auto list = list_workspaces();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0].id, "w1");
  auto info = test::invoke("get_root_dir_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value["customRoot"], stored);  // as stored
  EXPECT_EQ(info.value["currentRoot"], (sc.home / "y").string());
}

}  // namespace
}  // namespace brivok
