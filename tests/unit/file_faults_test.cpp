// Workspace files and folders under faults: links out of the workspace,
// FIFOs and folders where files belong, kept file modes, temporary files a
// killed process left, interrupted workspace creation and ids of older
// installations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "backend/service.hpp"
#include "data/backup.hpp"
#include "data/paths.hpp"
#include "data/state.hpp"
#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "platform/zip_archive.hpp"
#include "test_util.hpp"
#include "zip_test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::TempDir;
using test::TempRoot;
using test::write_text;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The pid of a process that has ended.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

// Runs `read` against a FIFO; it must answer within 10 s. A reader that
// blocks is released by opening the FIFO's other end, and the case fails.
template <class F>
void answers_at_once(const fs::path& fifo, const std::string& what, F read) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto fut = done->get_future();
  std::thread([done, read] { done->set_value(read()); }).detach();
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << what << " blocks on a FIFO";
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    fut.wait();
    return;
  }
  EXPECT_NE(fut.get().find("not a regular file"), std::string::npos) << what;
}

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scaffold_workspace(ws_).ok()); }
  TempRoot root_;
  fs::path ws_ = resolve_workspace_dir("w");
  fs::path outside_ = root_.root() / "outside";
};

TEST_F(FileFaults, ReadAndWriteNeverPassThroughALink) {
  write_text(outside_ / "secret.txt", "outside");
  fs::create_directory_symlink(outside_, ws_ / "data" / "out");
  fs::create_symlink(outside_ / "secret.txt", ws_ / "data" / "secret.txt");
  fs::create_directory_symlink(ws_ / "identity", ws_ / "data" / "inner");  // even one that stays inside
  struct Case {
    const char* path;
    const char* read_prefix;
    const char* write_prefix;
  } cases[] = {
      {"data/out/secret.txt", "read failed: ", "create parent dir failed: "},
      {"data/out/new/x.txt", "read failed: ", "create parent dir failed: "},
      {"data/secret.txt", "read failed: ", "write failed: "},
      {"data/inner/SOUL.md", "read failed: ", "create parent dir failed: "},
  };
  for (const auto& c : cases) {
    auto r = workspace_read_file("w", c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().rfind(c.read_prefix, 0), 0u) << c.path << ": " << r.error();
    auto w = workspace_write_file("w", c.path, "replaced");
    ASSERT_FALSE(w.ok()) << c.path;
    EXPECT_EQ(w.error().rfind(c.write_prefix, 0), 0u) << c.path << ": " << w.error();
  }
  EXPECT_EQ(read_text(outside_ / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_TRUE(fs::is_symlink(ws_ / "data" / "secret.txt"));
  // Plain paths still work, two folders deep included.
  ASSERT_TRUE(workspace_write_file("w", "data/a/b/c.txt", "deep").ok());
  EXPECT_EQ(*workspace_read_file("w", "data/a/b/c.txt"), "deep");
}

TEST_F(FileFaults, NonRegularFilesAnswerAtOnce) {
  ASSERT_EQ(::mkfifo((ws_ / "data" / "pipe").c_str(), 0600), 0);
  answers_at_once(ws_ / "data" / "pipe", "workspace_read_file", [] {
    auto r = workspace_read_file("w", "data/pipe");
    return r.ok() ? std::string("ok") : r.error();
  });
  fs::create_directories(ws_ / "logs");
  ASSERT_EQ(::mkfifo((ws_ / "logs" / "brivok-serve.log").c_str(), 0600), 0);
  answers_at_once(ws_ / "logs" / "brivok-serve.log", "brivok_service_log", [] {
    auto r = brivok_service_log("w", std::nullopt);
    return r.ok() ? std::string("ok") : r.error();
  });
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp.path() / "b.zip").c_str(), 0600), 0);
  answers_at_once(tmp.path() / "b.zip", "import zipPath", [&] {
    auto r = restore_local_backup("w", (tmp.path() / "b.zip").string());
    return r.ok() ? std::string("ok") : r.error();
  });
  // Folders where files are expected, and files where folders are.
  auto dir = workspace_read_file("w", "identity");
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("Is a directory"), std::string::npos) << dir.error();
  auto under_file = workspace_write_file("w", "identity/SOUL.md/x.txt", "x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().rfind("create parent dir failed: ", 0), 0u) << under_file.error();
}

TEST_F(FileFaults, ReplacedFilesKeepTheirMode) {
  write_text(ws_ / "data" / "keys.json", "{}");
  ::chmod((ws_ / "data" / "keys.json").c_str(), 0600);
  ASSERT_TRUE(workspace_write_file("w", "data/keys.json", "{\"a\":1}").ok());
  EXPECT_EQ(mode_of(ws_ / "data" / "keys.json"), 0600u);
  ASSERT_TRUE(workspace_write_file("w", "data/new.json", "{}").ok());
  EXPECT_EQ(mode_of(ws_ / "data" / "new.json") & 0644u, 0644u);

  // Every whole-file writer replaces through the same helper.
  const fs::path exported = root_.root() / "export.log";
  write_text(exported, "old");
  ::chmod(exported.c_str(), 0640);
  ASSERT_TRUE(platform::atomic_write_file(exported, "new").ok());
  EXPECT_EQ(mode_of(exported), 0640u);
  EXPECT_EQ(read_text(exported), "new");
}

TEST_F(FileFaults, LongNamesWrite) {
  for (size_t n : {236u, 250u, 255u}) {
    const std::string name = "data/" + std::string(n, 'n');
    ASSERT_TRUE(workspace_write_file("w", name, "v1").ok()) << n;
    ASSERT_TRUE(workspace_write_file("w", name, "v2").ok()) << n;
    EXPECT_EQ(*workspace_read_file("w", name), "v2");
  }
  for (size_t n : {250u, 255u}) {
    const std::string t = platform::temp_name_for(std::string(n, 'x'), ".tmp");
    EXPECT_LE(t.size(), 255u);
    std::string multibyte;
    for (int i = 0; i < 85; ++i) multibyte += "数";
    const std::string m = platform::temp_name_for(multibyte, ".restore");
    EXPECT_LE(m.size(), 255u);
    EXPECT_EQ(sanitize_utf8(m), m) << "cut at a character boundary";
  }
}

TEST_F(FileFaults, TemporaryFilesOfDeadProcessesAreRemoved) {
  const std::string dead = std::to_string(dead_pid()), live = std::to_string(::getpid());
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  const std::string other_live = std::to_string(sleeper);
  const std::vector<std::string> stale = {".a.json.tmp-" + dead + "-0", ".b.md.restore-" + dead + "-3",
                                          ".brivok-backup-w.zip.part-" + dead + "-1"};
  const std::vector<std::string> kept = {".a.json.tmp-" + live + "-0", ".c.md.restore-" + other_live + "-2",
                                         "a.json.tmp-" + dead + "-0", ".d.tmp-" + dead, ".notours", "plain.txt"};
  struct Case {
    const char* what;
    fs::path dir;
    std::function<void()> touch;
  } cases[] = {
      {"workspace_write_file", ws_ / "data", [] { ASSERT_TRUE(workspace_write_file("w", "data/x.txt", "x").ok()); }},
      {"import", ws_ / "identity",
       [&] {
         const fs::path zip = root_.root() / "one.zip";
         test::write_zip(zip, {{"identity/new.md", "n"}});
         ASSERT_TRUE(restore_local_backup("w", zip.string()).ok());
       }},
      {"archive writer", root_.root() / "out",
       [&] {
         platform::ZipWriter zw;
         ASSERT_TRUE(zw.create(root_.root() / "out" / "b.zip").ok());
       }},
      {"configuration write", root_.root(), [] { ASSERT_TRUE(write_app_state(read_app_state()).ok()); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.dir);
    for (const auto& n : stale) write_text(c.dir / n, "left");
    for (const auto& n : kept) write_text(c.dir / n, "kept");
    c.touch();
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(c.dir / n)) << c.what << ": " << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(c.dir / n)) << c.what << ": " << n;
  }
  ::kill(sleeper, SIGKILL);
  int st;
  ::waitpid(sleeper, &st, 0);
}

TEST(WorkspaceFaults, CreationListsOnlyAScaffoldedWorkspace) {
  TempRoot root;
  // A file where the workspace's identity folder belongs: the scaffold fails.
  fs::create_directories(resolve_workspace_dir("blocked"));
  write_text(resolve_workspace_dir("blocked") / "identity", "a file");
  auto r = create_workspace("blocked", "Blocked", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("create identity dir failed: ", 0), 0u) << r.error();
  EXPECT_TRUE(read_app_state().workspaces.empty()) << "not listed without its folders and files";
  EXPECT_FALSE(read_app_state().currentWorkspaceId.has_value());

  // A listed workspace whose scaffold was cut short is selected as it is and
  // completed by the next listing.
  ASSERT_TRUE(create_workspace("a", "A", true).ok());
  ASSERT_TRUE(create_workspace("b", "B", false).ok());
  fs::remove_all(resolve_workspace_dir("b") / "identity" / "personas");
  fs::remove(resolve_workspace_dir("b") / "data" / "llm_endpoints.json");
  ASSERT_TRUE(set_current_workspace("b").ok());
  EXPECT_FALSE(fs::exists(resolve_workspace_dir("b") / "identity" / "personas"));
  ASSERT_TRUE(list_workspaces().ok());
  EXPECT_TRUE(fs::exists(resolve_workspace_dir("b") / "identity" / "personas" / "default.md"));
  EXPECT_TRUE(fs::exists(resolve_workspace_dir("b") / "data" / "llm_endpoints.json"));
}

TEST(WorkspaceFaults, IdsOfOlderInstallations) {
  TempRoot root;
  write_text(resolve_root_dir() / "state.json", R"({
  "configVersion": 2,
  "currentWorkspaceId": "old.ws",
  "workspaces": [
    {"id": "old.ws", "name": "Old"},
    {"id": "with space", "name": "Spaced"},
    {"id": "..", "name": "Up"},
    {"id": "a/b", "name": "Slash"},
    {"id": "a\\b", "name": "Backslash"},
    {"id": "", "name": "Empty"},
    {"id": "ok", "name": "Ok"}
  ]
})");
  auto list = list_workspaces();
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (const auto& w : list.value()) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old.ws", "with space", "ok"}));
  EXPECT_TRUE(fs::is_directory(resolve_workspace_dir("old.ws") / "identity"));
  EXPECT_FALSE(fs::exists(resolve_root_dir() / "a"));

  struct Case {
    const char* id;
    const char* error;  // "" for success
  } cases[] = {{"with space", ""}, {"old.ws", ""}, {"nope", "workspace id not found"},
               {"a/b", "workspace id not found"}, {"..", "workspace id not found"}, {"", "workspace id not found"}};
  for (const auto& c : cases) {
    auto st = set_current_workspace(c.id);
    if (*c.error) {
      ASSERT_FALSE(st.ok()) << c.id;
      EXPECT_EQ(st.error(), c.error) << c.id;
    } else {
      ASSERT_TRUE(st.ok()) << c.id << ": " << st.error();
      EXPECT_EQ(read_app_state().currentWorkspaceId, std::optional<std::string>(c.id));
    }
  }
  // The creation rule is unchanged.
  EXPECT_EQ(create_workspace("new.ws", "N", false).error(), "workspace id can only contain a-z, A-Z, 0-9, _ and -");
}

}  // namespace
}  // namespace brivok
