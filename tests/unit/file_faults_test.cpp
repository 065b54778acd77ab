// Workspace files and folders under faults: files with keys private from
// their first byte, links out of the workspace, FIFOs and folders where
// files belong, kept file modes, temporary files a killed process left,
// interrupted workspace creation and ids of older installations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "core/path_check.hpp"
#include "data/backup.hpp"
#include "data/logs.hpp"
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

TEST_F(FileFaults, ReadAndWriteNeverPassThroughALinkLeadingOut) {
  write_text(outside_ / "secret.txt", "outside");
  fs::create_directory_symlink(outside_, ws_ / "data" / "out");
  fs::create_symlink(outside_ / "secret.txt", ws_ / "data" / "secret.txt");
  fs::create_directory_symlink("../../..", ws_ / "data" / "up");  // relative, out
  fs::create_symlink("out", ws_ / "data" / "chain");                // inside, then out
  struct Case {
    const char* path;
    const char* read_error;
    const char* write_error;
  } cases[] = {
      {"data/out/secret.txt", "read failed: link leads outside the workspace: data/out",
       "create parent dir failed: link leads outside the workspace: data/out"},
      {"data/out/new/x.txt", "read failed: link leads outside the workspace: data/out",
       "create parent dir failed: link leads outside the workspace: data/out"},
      {"data/secret.txt", "read failed: link leads outside the workspace: data/secret.txt",
       "write failed: link leads outside the workspace: data/secret.txt"},
      {"data/up/outside/secret.txt", "read failed: link leads outside the workspace: data/up",
       "create parent dir failed: link leads outside the workspace: data/up"},
      {"data/chain/secret.txt", "read failed: link leads outside the workspace: data/chain",
       "create parent dir failed: link leads outside the workspace: data/chain"},
  };
  for (const auto& c : cases) {
    auto r = workspace_read_file("w", c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.read_error) << c.path;
    auto w = workspace_write_file("w", c.path, "replaced");
    ASSERT_FALSE(w.ok()) << c.path;
    EXPECT_EQ(w.error(), c.write_error) << c.path;
  }
  EXPECT_EQ(read_text(outside_ / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_TRUE(fs::is_symlink(ws_ / "data" / "secret.txt"));
  // Plain paths still work, two folders deep included.
  ASSERT_TRUE(workspace_write_file("w", "data/a/b/c.txt", "deep").ok());
  EXPECT_EQ(*workspace_read_file("w", "data/a/b/c.txt"), "deep");
}

// A workspace whose folders or notes are links that stay inside reads and
// writes through them; the links themselves stay.
TEST_F(FileFaults, LinksThatStayInsideAreFollowed) {
  fs::create_directories(ws_ / "store" / "skills" / "a");
  write_text(ws_ / "store" / "skills" / "a" / "SKILL.md", "skill");
  fs::create_directory_symlink(ws_ / "store" / "skills", ws_ / "skills");  // absolute
  fs::create_symlink("../identity/SOUL.md", ws_ / "data" / "soul.md");     // relative note
  fs::create_directory_symlink("skills", ws_ / "skills2");                 // a link to a link
  struct Case {
    const char* path;
    const char* real;  // below the workspace
  } cases[] = {
      {"skills/a/SKILL.md", "store/skills/a/SKILL.md"},
      {"skills2/a/SKILL.md", "store/skills/a/SKILL.md"},
      {"data/soul.md", "identity/SOUL.md"},
      {"skills/b/new.md", "store/skills/b/new.md"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(workspace_write_file("w", c.path, std::string("via ") + c.path).ok()) << c.path;
    EXPECT_EQ(read_text(ws_ / c.real), std::string("via ") + c.path) << c.path;
    auto r = workspace_read_file("w", c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(*r, std::string("via ") + c.path);
  }
  EXPECT_TRUE(fs::is_symlink(ws_ / "skills"));
  EXPECT_TRUE(fs::is_symlink(ws_ / "data" / "soul.md"));
  // A workspace folder that is itself a link (a moved data root) works too.
  fs::rename(ws_, root_.root() / "elsewhere");
  fs::create_directory_symlink(root_.root() / "elsewhere", ws_);
  auto r = workspace_read_file("w", "skills/a/SKILL.md");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "via skills2/a/SKILL.md");
}

// "..\0" passes a check that compares whole strings, and the system then sees
// ".." (the NUL ends the name): every path with a NUL is refused as an
// argument, before any check (the path door).
TEST_F(FileFaults, PathsWithNulAreRefused) {
  const fs::path victim = root_.root() / "victim.txt";  // two folders above the workspace
  write_text(victim, "mine");
  // As the page sends them: JSON strings with \u0000.
  const std::string page_rel = R"("..\u0000/..\u0000/victim.txt")";
  struct Case {
    const char* command;
    std::string args;
    const char* key;
  } cases[] = {
      {"workspace_read_file", R"({"workspaceId":"w","relativePath":)" + page_rel + "}", "relativePath"},
      {"workspace_write_file", R"({"workspaceId":"w","relativePath":)" + page_rel + R"(,"content":"x"})",
       "relativePath"},
      {"export_env_backup", R"({"workspaceId":"w","destPath":"/tmp/x\u0000y"})", "destPath"},
      {"export_diagnostic_bundle", R"({"workspaceId":"w","destPath":"/tmp/x\u0000y"})", "destPath"},
      {"download_file", R"({"url":"http://127.0.0.1:1/x","filename":"..\u0000/a.txt"})", "filename"},
      {"read_file_base64", R"({"path":"/etc/hostname\u0000.png"})", "path"},
  };
  for (const auto& c : cases) {
    const json args = json::parse(c.args);
    auto answer = test::invoke(c.command, args, nullptr, 30);
    ASSERT_FALSE(answer.ok) << c.command << ": " << answer.value;
    const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    EXPECT_EQ(text, std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " +
                        path_text_refusal(args[c.key].get<std::string>()))
        << c.command;
  }
  EXPECT_EQ(read_text(victim), "mine");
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

// Every stored file and every file a command reads, with a FIFO (or a link
// to a device) in its place: the command answers at once, through the one
// worker of the synchronous commands, and the next command answers too.
TEST_F(FileFaults, StoredFilesThatAreNotRegularAnswerAtOnce) {
  const fs::path env = ws_ / ".env";
  const fs::path state = resolve_root_dir() / "state.json";
  const fs::path run = resolve_root_dir() / "run";
  fs::create_directories(run);
  fs::create_directories(ws_ / "logs");
  fs::create_directories(root_.home() / ".brivok");
  struct Case {
    const char* what;
    fs::path file;
    bool device;  // a link to /dev/zero instead of a FIFO
    const char* command;
    json args;
    const char* error_part;  // nullptr: any answer will do
  } cases[] = {
      {".env update", env, false, "workspace_update_env",
       json{{"workspaceId", "w"}, {"entries", json::array({json{{"key", "K"}, {"value", "v"}}})}},
       "read .env failed: not a regular file"},
      {".env update, device", env, true, "workspace_update_env",
       json{{"workspaceId", "w"}, {"entries", json::array({json{{"key", "K"}, {"value", "v"}}})}},
       "read .env failed: not a regular file"},
      {".env backup", env, false, "export_env_backup",
       json{{"workspaceId", "w"}, {"destPath", (root_.root() / "env.bak").string()}},
       "Failed to copy .env: not a regular file"},
      {"state.json update", state, false, "create_workspace", json{{"id", "x"}, {"name", "X"}, {"setCurrent", true}},
       "read state.json failed: not a regular file"},
      {"state.json read", state, true, "list_workspaces", json::object(), nullptr},
      {"root_config.json", root_.home() / ".brivok" / "root_config.json", false, "get_root_dir_info", json::object(),
       nullptr},
      {"cli.json", resolve_root_dir() / "cli.json", false, "get_cli_status", json::object(), nullptr},
      {"pid file", resolve_pid_file_path("w"), false, "brivok_service_status", json{{"workspaceId", "w"}}, nullptr},
      {"heartbeat", resolve_heartbeat_path("w"), false, "brivok_service_status", json{{"workspaceId", "w"}},
       nullptr},
      {"service log", ws_ / "logs" / "brivok-serve.log", false, "brivok_service_log", json{{"workspaceId", "w"}},
       "not a regular file"},
      {"data URL", ws_ / "data" / "pic.png", false, "read_file_base64",
       json{{"path", (ws_ / "data" / "pic.png").string()}}, "not a regular file"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(c.file, ec);
    if (c.device) fs::create_symlink("/dev/zero", c.file);
    else ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0) << c.what;
    auto done = std::make_shared<std::promise<test::Recorded>>();
    auto fut = done->get_future();
    std::thread([done, c] { done->set_value(test::invoke(c.command, c.args, nullptr, 120)); }).detach();
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": " << c.command << " blocks";
      for (int i = 0; i < 3 && fut.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++i) {
        int fd = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK);  // releases a blocked reader
        if (fd >= 0) ::close(fd);
      }
      fut.wait();
    } else {
      auto got = fut.get();
      const std::string text = got.value.is_string() ? got.value.get<std::string>() : got.value.dump();
      if (c.error_part) {
        EXPECT_FALSE(got.ok) << c.what << ": " << text;
        EXPECT_NE(text.find(c.error_part), std::string::npos) << c.what << ": " << text;
      }
    }
    auto next = test::invoke("get_platform_info", json::object(), nullptr, 10);
    EXPECT_TRUE(next.ok) << c.what << ": the next command answers";
    fs::remove(c.file, ec);
  }
}

// The service log's tail is read up to the size seen at the start: a backend
// that appends without pause never makes the read longer than the limit.
TEST_F(FileFaults, LogTailEndsWhileAWriterAppends) {
  fs::create_directories(ws_ / "logs");
  const fs::path log = ws_ / "logs" / "brivok-serve.log";
  write_text(log, std::string(100000, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::thread writer([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string chunk(1 << 20, 'b');
    // Bounded: the file is cut back now and then so the disk never fills.
    for (int i = 0; !stop && i < 20000; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) <= 0) break;
      written += chunk.size();
      if (i % 128 == 127) (void)::ftruncate(fd, 100000);
    }
    ::close(fd);
  });
  while (written.load() < (4u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct Case {
    std::optional<std::uint64_t> tail;
    size_t limit;
  } cases[] = {{std::nullopt, 40000}, {1000, 1000}, {1000000, 400000}};
  for (const auto& c : cases) {
    auto r = brivok_service_log("w", c.tail);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LE(r->content.size(), c.limit) << "read past the size seen at the start";
  }
  json args = {{"workspaceId", "w"}, {"tailBytes", 1000}};
  auto through = test::invoke("brivok_service_log", args, nullptr, 60);
  ASSERT_TRUE(through.ok) << through.value;
  EXPECT_LE(through.value["content"].get<std::string>().size(), 1000u);
  stop = true;
  writer.join();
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

// Runs `write` in a child process that may write no more than one byte to
// a file: its first larger write ends it with SIGXFSZ, before any rename or
// clean-up, so the temporary file it was writing stays as it was created.
// Answers the child's pid.
pid_t killed_in_first_write(const std::function<void()>& write) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(022);
    const rlimit no_core{0, 0}, one_byte{1, 1};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &one_byte);
    write();
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << "status " << st;
  return pid;
}

// Every file that holds keys is private from its first byte on: the
// temporary file is made with mode 0600, never widened later. Root reads
// any file, so what is checked is the mode itself, as another user meets it.
TEST_F(FileFaults, FilesWithKeysArePrivateFromTheirFirstByte) {
  ASSERT_TRUE(workspace_update_env("w", {{"OPENAI_API_KEY", "sk-secret"}}).ok());
  const fs::path chosen = root_.root() / "chosen";
  fs::create_directories(chosen);
  const fs::path zip = root_.root() / "backup.zip";
  test::write_zip(zip, {{".env", "OPENAI_API_KEY=sk-restored\n"}});
  struct Case {
    const char* what;
    fs::path dir;  // where the temporary file is made
    std::function<void()> write;
  } cases[] = {
      {"env backup to a chosen file", chosen,
       [&] { (void)export_env_backup("w", (chosen / "keys-backup.txt").string()); }},
      {"env backup to Downloads", root_.home() / "Downloads", [] { (void)export_env_backup("w", std::nullopt); }},
      {"new workspace's .env", root_.root() / "workspaces" / "n", [] { (void)create_workspace("n", "N", false); }},
      {".env update of a .env left readable by an older version", ws_,
       [&] {
         ::chmod((ws_ / ".env").c_str(), 0644);
         (void)workspace_update_env("w", {{"OPENAI_API_KEY", "sk-new"}});
       }},
      {".env written as a workspace file", ws_, [] { (void)workspace_write_file("w", ".env", "OPENAI_API_KEY=x\n"); }},
      {".env restored from a backup", ws_, [&] { (void)restore_local_backup("w", zip.string()); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.dir);
    const std::string pid = std::to_string(killed_in_first_write(c.write));
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(c.dir)) {
      const std::string n = e.path().filename().string();
      const std::string writer = "-" + platform::temp_instance_token() + "-" + pid + "-";
      if (n.find(".brivok-tmp" + writer) != std::string::npos || n.find(".brivok-restore" + writer) != std::string::npos)
        temps.push_back(e.path());
    }
    ASSERT_EQ(temps.size(), 1u) << c.what;
    EXPECT_EQ(mode_of(temps[0]), 0600u) << c.what << ": " << temps[0];
    fs::remove(temps[0]);
  }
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

// The sweep before each write removes only the program's own leftovers:
// temporary files of its writers that ended in this boot and PID namespace,
// and those of other instances once untouched for a week. Look-alikes of the
// user's, files of live writers and anything but the user's plain files stay.
TEST_F(FileFaults, TemporaryFilesOfDeadProcessesAreRemoved) {
  const pid_t dead = dead_pid();
  const std::string dead_text = std::to_string(dead);
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_FALSE(platform::temp_instance_token().empty()) << "this system tells its boot and PID namespace";
  // The same name as another boot or PID namespace writes it.
  auto elsewhere = [](std::string name) {
    const std::string& token = platform::temp_instance_token();
    const size_t at = name.find("-" + token + "-");
    name.replace(at + 1, token.size(), token == "0123456789ab" ? "ba9876543210" : "0123456789ab");
    return name;
  };
  const std::time_t week_and_a_day = 8 * 24 * 3600;
  enum What { File, OldFile, Link, HardLink, OtherOwner };
  struct Name {
    std::string name;
    What what;
    bool removed;
  } names[] = {
      // The program's own leftovers of ended writers.
      {platform::temp_name_of("a.json", ".tmp", dead, 0), File, true},
      {platform::temp_name_of("b.md", ".restore", dead, 3), File, true},
      {platform::temp_name_of("brivok-backup-w.zip", ".part", dead, 1), File, true},
      {elsewhere(platform::temp_name_of("old.zip", ".part", dead, 0)), OldFile, true},
      // Files of writers that still run, here or in another PID namespace.
      {platform::temp_name_for("a.json", ".tmp"), File, false},
      {platform::temp_name_of("c.md", ".restore", sleeper, 2), File, false},
      {elsewhere(platform::temp_name_of("d.zip", ".part", dead, 0)), File, false},
      // The user's own names, whatever pid they hold.
      {".movie.part-999999-0", File, false},
      {".a.json.tmp-" + dead_text + "-0", File, false},
      {".b.md.restore-" + dead_text + "-3", File, false},
      {"a.json.tmp-" + dead_text + "-0", File, false},
      {".d.tmp-" + dead_text, File, false},
      {".notours", File, false},
      {"plain.txt", File, false},
      {".e.brivok-other-" + platform::temp_instance_token() + "-" + dead_text + "-0", File, false},
      {".f.brivok-tmp-" + platform::temp_instance_token() + "-" + dead_text + "-0x", File, false},
      // The program's name on what is not the user's plain file.
      {platform::temp_name_of("g.json", ".tmp", dead, 7), Link, false},
      {platform::temp_name_of("h.json", ".tmp", dead, 8), HardLink, false},
      {platform::temp_name_of("i.json", ".tmp", dead, 9), OtherOwner, false},
  };
  auto make = [&](const fs::path& dir, const Name& n) {
    const fs::path p = dir / n.name;
    switch (n.what) {
      case File:
      case OldFile:
      case OtherOwner:
        write_text(p, "left");
        break;
      case Link:
        write_text(dir / "link-target", "mine");
        fs::create_symlink(dir / "link-target", p);
        break;
      case HardLink:
        write_text(dir / "hard-target", "mine");
        fs::create_hard_link(dir / "hard-target", p);
        break;
    }
    if (n.what == OldFile) {
      const struct timespec times[2] = {{std::time(nullptr) - week_and_a_day, 0}, {std::time(nullptr) - week_and_a_day, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  };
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
      {"log export to Downloads", root_.home() / "Downloads",
       [] { ASSERT_TRUE(save_log_export("export.log", "x").ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.dir);
    for (const auto& n : names) {
      // Another user's file: only root can make one here.
      if (n.what == OtherOwner && ::geteuid() != 0) continue;
      make(c.dir, n);
      if (n.what == OtherOwner) { ASSERT_EQ(::lchown((c.dir / n.name).c_str(), 65534, 65534), 0); }
    }
    c.touch();
    for (const auto& n : names) {
      if (n.what == OtherOwner && ::geteuid() != 0) continue;
      EXPECT_EQ(fs::exists(fs::symlink_status(c.dir / n.name)), !n.removed) << n.name;
    }
    EXPECT_EQ(read_text(c.dir / "link-target"), "mine");
    EXPECT_EQ(read_text(c.dir / "hard-target"), "mine");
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
