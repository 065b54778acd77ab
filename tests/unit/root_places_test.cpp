// Where a path really leads: real_location on links and "..", and the data
// root's judgements made on it (system folders, the home folder, inside the
// root's items) for paths that reach a place through a link and "..". A
// refused path creates nothing. Ownership records that cannot be read: reset
// and cleanup remove nothing. A refused reset stops no backend.
#include <gtest/gtest.h>

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/run_files.hpp"
#include "backend_test_util.hpp"
#include "core/path_check.hpp"
#include "data/maintenance.hpp"
#include "data/paths.hpp"
#include "data/root_guard.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// HOME in a temporary folder and no BRIVOK_ROOT: the default root applies.
struct Home {
  TempDir dir;
  ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
  ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path def = home / ".brivok";
  Home() { fs::create_directories(home / "links"); }
};

bool name_taken(const fs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

// A folder name that exists nowhere: a wrong create must be seen, and removed.
std::string unheard_of_name() {
  unsigned char bytes[6] = {};
  (void)::getrandom(bytes, sizeof bytes, 0);
  std::string out = "brivok-never-" + std::to_string(::getpid()) + "-";
  for (unsigned char b : bytes) out += "0123456789abcdef"[b & 15];
  return out;
}

// A real folder (no link) directly inside `tree`, if it has one.
std::optional<fs::path> some_subfolder(const fs::path& tree) {
  std::error_code ec;
  fs::directory_iterator it(tree, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec)) && !sec) return it->path();
  }
  return std::nullopt;
}

constexpr const char* kSystemRefusal = "不能使用根目录、用户主目录及其上级目录或系统目录作为数据目录: ";

bool starts_with(const json& text, const std::string& prefix) {
  return text.is_string() && text.get<std::string>().starts_with(prefix);
}

// ---- real_location ---------------------------------------------------------------

TEST(RealLocation, LinksAreResolvedBeforeTheDotDotAfterThem) {
  TempDir d;
  const fs::path base = fs::canonical(d.path());
  fs::create_directories(base / "real" / "sub" / "leaf");
  write_text(base / "file", "x");
  fs::create_directory_symlink(base / "real" / "sub", base / "to-sub");
  fs::create_directory_symlink("real/sub", base / "rel-to-sub");
  fs::create_directory_symlink("to-sub", base / "chain");
  fs::create_directory_symlink("..", base / "real" / "sub" / "up");
  fs::create_symlink("loop-b", base / "loop-a");
  fs::create_symlink("loop-a", base / "loop-b");
  const struct {
    const char* path;
    const char* leads_to;  // below the folder
  } cases[] = {
      {"to-sub/..", "real"},
      {"to-sub/../x", "real/x"},
      {"rel-to-sub/../../y", "y"},
      {"chain/leaf/../..", "real"},
      {"chain/../chain/leaf", "real/chain/leaf"},
      {"real/sub/up/sub/leaf", "real/sub/leaf"},
      {"real/sub/up/../x", "x"},
      {"missing/a/../b", "missing/b"},
      {"missing/../to-sub/x", "real/sub/x"},
      {"to-sub/missing/../../z", "real/z"},
      {"./real//sub/./", "real/sub"},
      {"file", "file"},
      {"loop-a/x", "loop-a/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(real_location(base / c.path), base / c.leads_to) << c.path;
  EXPECT_EQ(real_location("/"), fs::path("/"));
  EXPECT_EQ(real_location("/.."), fs::path("/"));
  EXPECT_EQ(real_location(base / ".." / base.filename() / "to-sub"), base / "real" / "sub");
}

// ---- Judgements about a place ------------------------------------------------------

// "<link to a folder inside a system folder>/../<name>" names that system
// folder's <name>: preflight and move refuse it, and nothing is created
// there. The same for the home folder and the folder above it.
TEST(RootPlaces, PathsThroughALinkAndDotDotIntoRefusedFolders) {
  int system_cases = 0;
  for (const char* tree : {"/boot", "/bin", "/dev", "/etc", "/lib", "/proc", "/run", "/sbin", "/sys", "/usr", "/var"}) {
    auto sub = some_subfolder(tree);
    if (!sub) continue;  // nothing inside to link to on this machine
    ++system_cases;
    Home h;
    write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
    write_text(h.def / "state.json", "{\"configVersion\":2}");
    const std::string name = unheard_of_name();
    const fs::path link = h.home / "links" / "to-sub";
    fs::create_directory_symlink(*sub, link);
    const std::string path = link.string() + "/../" + name;
    const fs::path landing = fs::canonical(*sub).parent_path() / name;
    SCOPED_TRACE(path + " leads to " + landing.string());
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", path}});
    ASSERT_TRUE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value["canMigrate"], false) << pre.value.dump();
    EXPECT_TRUE(starts_with(pre.value["reason"], kSystemRefusal)) << pre.value.dump();
    for (bool migrate : {false, true}) {
      auto set = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", migrate}});
      EXPECT_FALSE(set.ok) << set.value.dump();
      EXPECT_TRUE(starts_with(set.value, kSystemRefusal)) << set.value.dump();
    }
    EXPECT_FALSE(name_taken(landing));
    std::error_code ec;
    if (name_taken(landing)) fs::remove_all(landing, ec);  // left by a wrong create
    EXPECT_FALSE(fs::exists(h.def / "root_config.json"));
    EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / ".env"), "A=1\n");
  }
  EXPECT_GE(system_cases, 5);

  // The home folder and the one above it, reached through a link below the home folder.
  for (const char* tail : {"/..", "/../..", "/../../"}) {
    Home h;
    write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
    fs::create_directories(h.home / "sub");
    fs::create_directory_symlink(h.home / "sub", h.home / "links" / "to-home-sub");
    const std::string path = (h.home / "links" / "to-home-sub").string() + tail;
    SCOPED_TRACE(path);
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", path}});
    ASSERT_TRUE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value["canMigrate"], false) << pre.value.dump();
    auto set = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", true}});
    EXPECT_FALSE(set.ok) << set.value.dump();
    EXPECT_TRUE(starts_with(set.value, kSystemRefusal)) << set.value.dump();
    EXPECT_FALSE(name_taken(h.home / ".brivok-root"));
    EXPECT_FALSE(name_taken(h.home.parent_path() / ".brivok-root"));
    EXPECT_FALSE(fs::exists(h.def / "root_config.json"));
  }
}

// A target that a link and ".." place inside one of the root's items would
// get a copy of itself, and then be removed with the old items.
TEST(RootPlaces, APathThroughALinkIntoTheRootsItemsIsInsideThem) {
  Home h;
  write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
  write_text(h.def / "state.json", "{\"configVersion\":2,\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
  fs::create_directory_symlink(h.def / "workspaces" / "w1", h.home / "links" / "to-w1");
  const std::string path = (h.home / "links" / "to-w1").string() + "/../moved";
  const std::string why = "目标路径位于当前数据目录的 workspaces 目录内，无法迁移";
  auto pre = test::invoke("preflight_migrate_root", {{"targetPath", path}});
  ASSERT_TRUE(pre.ok) << pre.value.dump();
  EXPECT_EQ(pre.value["canMigrate"], false) << pre.value.dump();
  EXPECT_EQ(pre.value["reason"], why) << pre.value.dump();
  auto set = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", true}});
  EXPECT_FALSE(set.ok) << set.value.dump();
  EXPECT_EQ(set.value, why);
  EXPECT_FALSE(name_taken(h.def / "workspaces" / "moved"));
  EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / ".env"), "A=1\n");
  EXPECT_EQ(resolve_root_dir(), h.def);
}

// A path that really leads to the root in use names that folder: nothing to
// move, and nothing of it is copied onto itself or reported as left behind.
TEST(RootPlaces, APathThatLeadsToTheRootInUseIsThatFolder) {
  for (const char* how : {"link", "item/.."}) {
    SCOPED_TRACE(how);
    Home h;
    write_text(h.def / "workspaces" / "w1" / ".env", "A=1\n");
    write_text(h.def / "state.json", "{\"configVersion\":2,\"workspaces\":[{\"id\":\"w1\",\"name\":\"W\"}]}");
    fs::create_directory_symlink(h.def, h.home / "links" / "to-root");
    const std::string path = std::string(how) == "link" ? (h.home / "links" / "to-root").string()
                                                         : (h.def / "workspaces").string() + "/..";
    auto pre = test::invoke("preflight_migrate_root", {{"targetPath", path}});
    ASSERT_TRUE(pre.ok) << pre.value.dump();
    EXPECT_EQ(pre.value["canMigrate"], false) << pre.value.dump();
    EXPECT_EQ(pre.value["reason"], "目标路径与当前路径相同") << pre.value.dump();
    auto set = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", true}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    EXPECT_FALSE(set.value.contains("kept")) << set.value.dump();
    EXPECT_EQ(read_text(h.def / "workspaces" / "w1" / ".env"), "A=1\n");
    EXPECT_FALSE(name_taken(h.def / ".brivok-root"));
  }
}

// A refused move creates nothing: not the default root either.
TEST(RootPlaces, ARefusedRootCreatesNothing) {
  const std::string name = unheard_of_name();
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"system folder", "/usr/" + name},
      {"relative path", "relative/" + name},
      {"a file", "/etc/hostname"},
      {"through a link", "LINK/../" + name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    fs::remove_all(h.home / "links");
    std::string path = c.path;
    if (path.starts_with("LINK")) {
      fs::create_directory_symlink("/usr/lib", h.home / "to-usr-lib");
      path = (h.home / "to-usr-lib").string() + path.substr(4);
    }
    for (bool migrate : {false, true}) {
      auto set = test::invoke("set_custom_root_dir", {{"path", path}, {"migrate", migrate}});
      EXPECT_FALSE(set.ok) << set.value.dump();
    }
    EXPECT_FALSE(name_taken(h.def));
    for (const fs::path& p : {fs::path("/usr") / name, fs::path("/usr/lib") / name})
      if (name_taken(p)) {
        ADD_FAILURE() << "created " << p;
        std::error_code ec;
        fs::remove_all(p, ec);
      }
  }
}

// ---- Ownership records that cannot be read --------------------------------------------

// A record that is empty, cut short, a folder or a dangling link tells
// nothing about what is the user's: reset and cleanup remove nothing and say why.
TEST(RootPlaces, AnUnreadableOwnershipRecordRemovesNothing) {
  const char* const kinds[] = {"empty", "truncated", "folder", "dangling link", "not a list"};
  const char* const users[] = {"bin/tool", "data/photos.db", "logs/my.log", "venv/bin/python", "runtime/r",
                               "workspaces/mine/notes.txt", "modules/m/x", "run/r.pid", "cli.json"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    Home h;
    write_text(h.def / "state.json", "{\"configVersion\":2}");
    const fs::path chosen = h.dir.path() / "chosen";
    for (const char* p : users) write_text(chosen / p, std::string("mine: ") + p);
    auto set = test::invoke("set_custom_root_dir", {{"path", chosen.string()}, {"migrate", false}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    const fs::path record = chosen / ".brivok-root";
    const std::string written = read_text(record);
    ASSERT_NE(written.find("\"bin\""), std::string::npos) << written;
    fs::remove(record);
    const std::string k = kind;
    if (k == "empty") write_text(record, "");
    if (k == "truncated") write_text(record, written.substr(0, written.size() / 2));
    if (k == "folder") fs::create_directories(record / "inner");
    if (k == "dangling link") fs::create_symlink(h.dir.path() / "no-such-record", record);
    if (k == "not a list") write_text(record, "{\"foreign\": \"bin\"}");

    const std::string why = "数据目录 " + chosen.string() +
                            " 中的归属记录 .brivok-root 无法读取，无法分辨其中哪些文件属于本程序";
    auto reset = factory_reset(0);
    EXPECT_EQ(reset.ok() ? reset.value() : reset.error(), "出厂重置未执行：" + why);
    EXPECT_EQ(factory_reset_refusal(), std::optional<std::string>("出厂重置未执行：" + why));
    auto clean = cleanup_old_environment(true, true);
    EXPECT_EQ(clean.ok() ? clean.value() : clean.error(), "清理未执行：" + why);
    for (const char* p : users) EXPECT_EQ(read_text(chosen / p), std::string("mine: ") + p) << p;
  }
}

// ---- A refused reset stops nothing (stops backends machine-wide when it does) -------------

class RootPlacesSerial : public test::BackendTest {};

TEST_F(RootPlacesSerial, ARefusedResetLeavesTheBackendsRunning) {
  const struct {
    const char* what;
    const char* file;
    const char* bytes;
  } cases[] = {
      {"the user's own state.json", "state.json", "{\"theme\": \"dark\"}"},
      {"an empty ownership record", ".brivok-root", ""},
  };
  const auto venv = test::fake_venv().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::make_workspace("w1", test::free_port());
    auto started = test::invoke("brivok_service_start", {{"venvDir", venv}, {"workspaceId", "w1"}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    const auto pid = started.value["pid"].get<std::uint32_t>();
    const fs::path pid_file = resolve_pid_file_path("w1");
    ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return fs::exists(pid_file); }));
    const std::string record = read_text(pid_file);
    write_text(root_.root() / c.file, c.bytes);

    auto reset = test::invoke("factory_reset");
    EXPECT_FALSE(reset.ok) << reset.value.dump();
    EXPECT_TRUE(starts_with(reset.value, "出厂重置未执行：")) << reset.value.dump();
    EXPECT_TRUE(is_pid_alive(pid));
    EXPECT_FALSE(test::process_gone(pid));
    EXPECT_EQ(read_text(pid_file), record);
    EXPECT_TRUE(fs::exists(root_.root() / "workspaces" / "w1"));

    test::invoke("brivok_service_stop", {{"workspaceId", "w1"}});
    test::kill_processes_under(root_.root());
    fs::remove(root_.root() / c.file);
  }
}

}  // namespace
}  // namespace brivok
