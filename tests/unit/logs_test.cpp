// Log files and exports: frontend log trimming, onboarding logs, log export
// and the .env backup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <random>

#include "backend_test_util.hpp"
#include "data/logs.hpp"
#include "platform/known_folders.hpp"
#include "data/workspace.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempRoot;
using test::write_text;

// A root whose known folders come from $HOME only.
struct LogsRoot : TempRoot {
  // XDG_CONFIG_HOME stays unset for the struct's lifetime, so Downloads is found through
  // $HOME/.config/user-dirs.dirs or falls back to $HOME/Downloads, as the LogExport tests expect.
  ScopedEnv no_xdg{"XDG_CONFIG_HOME", nullptr};
  fs::path logs() const { return root() / "logs"; }
};

// An empty list returns ok without creating even the logs folder. Each later line is written with
// a trailing LF, so two calls give "a\nb\nc\n".
TEST(FrontendLog, EmptyCallTouchesNothing) {
  LogsRoot r;
  ASSERT_TRUE(append_frontend_log({}).ok());
  EXPECT_FALSE(fs::exists(r.logs()));
  ASSERT_TRUE(append_frontend_log({"a", "b"}).ok());
  ASSERT_TRUE(append_frontend_log({"c"}).ok());
  EXPECT_EQ(read_text(r.logs() / "frontend.log"), "a\nb\nc\n");
}

// The tail is the last kFrontendLogKeep bytes. A trim happens only when the existing file is
// larger than kFrontendLogLimit. The kept text then starts just past the first LF in the tail, or
// at the tail's start when the tail has none, and the new line is appended after it.
TEST(FrontendLog, TrimAtTheFiveMiBBoundary) {
  const std::uint64_t limit = kFrontendLogLimit, keep = kFrontendLogKeep;
  const struct {
    const char* what;
    std::uint64_t size;
    std::optional<std::uint64_t> lf_in_tail;  // offset of an LF inside the last 2 MiB
    bool trimmed;
  } cases[] = {
      {"exactly the limit stays", limit, 100, false},
      {"one byte over is cut after the first LF of the tail", limit + 1, 100, true},
      {"no LF in the tail keeps the whole tail", limit + 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    LogsRoot r;
    fs::create_directories(r.logs());
    std::string content(c.size, 'x');
    // Example: for the one-over case, tail_start is limit + 1 - keep. An LF at offset 100 in the
    // tail means the trimmed file begins at byte limit + 1 - keep + 101.
    const std::uint64_t tail_start = c.size - keep;
    if (c.lf_in_tail) content[tail_start + *c.lf_in_tail] = '\n';
    // Byte 10 lies before tail_start in every case. A trim that searched for an LF from the start
    // of the file would cut at byte 11 and fail the comparison.
    content[10] = '\n';  // an LF before the tail never matters
    write_text(r.logs() / "frontend.log", content);

    ASSERT_TRUE(append_frontend_log({"new"}).ok()) << c.what;
    std::string got = read_text(r.logs() / "frontend.log");
    std::string expected;
    if (!c.trimmed) expected = content;
    else if (c.lf_in_tail) expected = content.substr(tail_start + *c.lf_in_tail + 1);
    else expected = content.substr(tail_start);
    expected += "new\n";
    // The sizes are compared first so that a mismatch gives a short message. EXPECT_TRUE on ==
    // keeps gtest from printing megabytes of content.
    EXPECT_EQ(got.size(), expected.size()) << c.what;
    EXPECT_TRUE(got == expected) << c.what;
  }
}

// Each character outside A-Z, a-z, 0-9 and '-' becomes one '_'. The two Chinese characters become
// two underscores, so the name counts characters, not bytes. In "a/../b", the four characters
// between a and b give four underscores.
TEST(OnboardingLog, NamesFromLabels) {
  const struct {
    std::string label, name;
  } cases[] = {
      {"2024-05-01 12:30:45", "onboarding-2024-05-01_12_30_45.log"},
      {"中文", "onboarding-__.log"},
      {"a/../b", "onboarding-a____b.log"},
      {"Az09-", "onboarding-Az09-.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(onboarding_log_name(c.label), c.name) << c.label;
  // An empty label is replaced by digits. The 11-character "onboarding-" prefix and the
  // 4-character ".log" suffix (15 in all) are stripped, and only digits must remain.
  const std::string empty = onboarding_log_name("");
  ASSERT_TRUE(empty.starts_with("onboarding-") && empty.ends_with(".log"));
  const std::string digits = empty.substr(11, empty.size() - 15);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << empty;
}

// Starting a log creates it in the logs folder with one header line holding the label and returns
// its path. Each append adds one line per entry, and an empty list adds nothing.
TEST(OnboardingLog, StartAppendAndRestart) {
  LogsRoot r;
  auto path = start_onboarding_log("2024-05-01 12:30:45");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), (r.logs() / "onboarding-2024-05-01_12_30_45.log").string());
  ASSERT_TRUE(append_onboarding_log(path.value(), "one").ok());
  ASSERT_TRUE(append_onboarding_log_lines(path.value(), {"two", "three"}).ok());
  ASSERT_TRUE(append_onboarding_log_lines(path.value(), {}).ok());
  EXPECT_EQ(read_text(path.value()), "Brivok 安装配置日志 开始于 2024-05-01 12:30:45\none\ntwo\nthree\n");

  // Starting again with the same label truncates the file back to the header alone instead of
  // appending to it.
  auto again = start_onboarding_log("2024-05-01 12:30:45");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read_text(again.value()), "Brivok 安装配置日志 开始于 2024-05-01 12:30:45\n");

  // An empty label still writes the header, which then ends in a space and an LF.
  auto empty = start_onboarding_log("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(read_text(empty.value()), "Brivok 安装配置日志 开始于 \n");

  // Appending to a log whose file has been deleted still succeeds but does not create the file
  // again.
  fs::remove(path.value());
  ASSERT_TRUE(append_onboarding_log(path.value(), "late").ok());
  EXPECT_FALSE(fs::exists(path.value()));
}

// Every path that is not a file directly in the logs folder is refused with the same prefix:
// another file in the root, a .. route out of logs, a file under home, a relative name, the logs
// folder itself, and a file in a subfolder. Both append functions refuse, and the targets keep
// their content.
TEST(OnboardingLog, OnlyPathsInTheLogsFolder) {
  LogsRoot r;
  fs::create_directories(r.logs());
  write_text(r.root() / "state.json", "{}");
  write_text(r.home() / "x.log", "");
  const std::string refused[] = {
      (r.root() / "state.json").string(),
      (r.logs() / ".." / "state.json").string(),
      (r.home() / "x.log").string(),
      "x.log",
      r.logs().string(),
      (r.logs() / "sub" / "x.log").string(),
  };
  for (const auto& p : refused) {
    auto st = append_onboarding_log(p, "INJECTED");
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_TRUE(st.error().starts_with("log path is not in the logs folder: ")) << st.error();
    EXPECT_FALSE(append_onboarding_log_lines(p, {"INJECTED"}).ok()) << p;
  }
  EXPECT_EQ(read_text(r.root() / "state.json"), "{}");
  EXPECT_EQ(read_text(r.home() / "x.log"), "");
}

// With no user-dirs file, the export lands in $HOME/Downloads. A second export under the same name
// overwrites the first; it neither fails nor picks another name.
TEST(LogExport, WritesIntoDownloadsAndReplaces) {
  LogsRoot r;
  auto p = save_log_export("brivok-logs.txt", "first");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.value(), (r.home() / "Downloads" / "brivok-logs.txt").string());
  p = save_log_export("brivok-logs.txt", "second");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(read_text(p.value()), "second");
}

// XDG_DOWNLOAD_DIR, with $HOME expanded, names the Downloads folder, here a non-ASCII one. The
// comment line and the desktop entry do not affect the result.
TEST(LogExport, UserDirsFileNamesTheDownloadsFolder) {
  LogsRoot r;
  write_text(r.home() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  auto p = save_log_export("a.txt", "x");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), (r.home() / "下载" / "a.txt").string());
  EXPECT_EQ(platform::downloads_dir(), r.home() / "下载");
}

// Empty names, dot entries and names holding '/' or '\' are all refused, and nothing is written
// outside Downloads.
TEST(LogExport, OnlyPlainFileNames) {
  LogsRoot r;
  for (const char* name : {"", ".", "..", "../escape.txt", "a/b.txt", "a\\b.txt", "/tmp/x.txt"}) {
    auto p = save_log_export(name, "x");
    EXPECT_FALSE(p.ok()) << name;
  }
  EXPECT_FALSE(fs::exists(r.home() / "escape.txt"));
}

// With no .env in the workspace, the backup fails with a fixed message. Once workspace_update_env
// has written one, the default copy goes to Downloads under a brivok-env-backup- name with
// identical bytes.
TEST(EnvBackup, CopiesToDownloadsOrDestination) {
  LogsRoot r;
  auto none = export_env_backup("w", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No .env file found in workspace");

  ASSERT_TRUE(workspace_update_env("w", {{"K", "v"}}).ok());
  const std::string env = read_text(r.root() / "workspaces" / "w" / ".env");

  auto def = export_env_backup("w", std::nullopt);
  ASSERT_TRUE(def.ok()) << def.error();
  fs::path dp = def.value();
  EXPECT_EQ(dp.parent_path(), r.home() / "Downloads");
  EXPECT_TRUE(dp.filename().string().starts_with("brivok-env-backup-"));
  EXPECT_EQ(read_text(dp), env);

  // The source is set to owner read/write only. A copy to a path whose parent folders are missing
  // creates them, and the copy keeps exactly those permissions.
  fs::permissions(r.root() / "workspaces" / "w" / ".env", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  auto nested = export_env_backup("w", (r.home() / "a" / "b" / "copy.env").string());
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(read_text(nested.value()), env);
  EXPECT_EQ(fs::status(nested.value()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // An existing folder or an empty path as the destination fails at the copy step, after the
  // "Failed to copy .env: " prefix.
  for (const std::string& dest : {r.home().string(), std::string()}) {
    auto bad = export_env_backup("w", dest);
    ASSERT_FALSE(bad.ok()) << dest;
    EXPECT_TRUE(bad.error().starts_with("Failed to copy .env: ")) << bad.error();
  }
  // A workspace id containing .. is rejected as invalid.
  auto bad_id = export_env_backup("../w", std::nullopt);
  ASSERT_FALSE(bad_id.ok());
  EXPECT_NE(bad_id.error().find("invalid workspace id"), std::string::npos);
}

// The exports to a place the caller names make its missing folders, but
// never a new one at the top of the file system (as root could): however
// the path reaches there, the export is refused and nothing is made.
TEST(Exports, NoNewFolderAtTheTopOfTheFileSystem) {
  LogsRoot r;
  const std::uint16_t port = test::free_port();
  test::make_workspace("w", port);
  ASSERT_TRUE(workspace_update_env("w", {{"K", "v"}}).ok());
  // The process id and a random number keep the top-level name from matching an existing folder or
  // another run's folder.
  const std::string name = "brivok-nonexist-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  const fs::path top = fs::path("/") / name;
  const fs::path tmp = r.home() / "t";
  fs::create_directories(tmp);
  // to-top points at /, so tmp/to-top/name reaches a new top folder even though the path text
  // starts under home.
  fs::create_symlink("/", tmp / "to-top");
  // Extra .. steps at / stay at /, so the eight steps from tmp reach /name as long as tmp is at
  // most eight levels deep.
  const struct {
    const char* what;
    fs::path folder;  // where the export goes
    bool refused;
  } cases[] = {
      {"a new top folder", top, true},
      {"below a new top folder", top / "a" / "b", true},
      {"a new top folder through ..", tmp / ".." / ".." / ".." / ".." / ".." / ".." / ".." / ".." / name, true},
      {"a new top folder through a link", tmp / "to-top" / name / "a", true},
      {"new folders elsewhere", tmp / "a" / "b", false},
  };
  // Each command takes its destination through a different argument and puts its own prefix before
  // the shared refusal text. The workspace backup also needs the port, which it captures by
  // reference.
  const struct {
    const char* command;
    std::function<json(const fs::path& folder)> args;
    const char* refusal;
  } exports[] = {
      {"export_env_backup", [](const fs::path& f) { return json{{"workspaceId", "w"}, {"destPath", (f / "x.env").string()}}; },
       "Cannot create directory: "},
      {"export_diagnostic_bundle",
       [](const fs::path& f) {
         return json{{"workspaceId", "w"}, {"systemInfoJson", nullptr}, {"destPath", (f / "x.zip").string()}};
       },
       "Cannot create directory: "},
      {"export_workspace_backup",
       [&](const fs::path& f) {
         return json{{"workspaceId", "w"}, {"outputDir", f.string()}, {"includeUserdata", false},
                     {"includeMedia", false}, {"apiPort", port}};
       },
       "create output dir: "},
  };
  for (const auto& e : exports)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.command) + ": " + c.what);
      auto got = test::invoke(e.command, e.args(c.folder));
      // A string answer is used as it stands. Any other value is dumped as JSON so the checks have
      // readable text to print.
      const std::string t = got.value.is_string() ? got.value.get<std::string>() : got.value.dump();
      std::error_code ec;
      // symlink_status looks at the top entry itself, not at what it points to. The remove_all
      // that follows clears a wrongly made folder so it cannot affect later cases.
      const bool made = fs::exists(fs::symlink_status(top, ec));
      fs::remove_all(top, ec);
      if (c.refused) {
        EXPECT_FALSE(got.ok) << t;
        // rfind with position 0 is a prefix test: the message must start with the command's prefix
        // and then the shared refusal wording.
        EXPECT_EQ(t.rfind(std::string(e.refusal) + "no new folder is made at the top of the file system: ", 0), 0u) << t;
        EXPECT_FALSE(made);
      } else {
        EXPECT_TRUE(got.ok) << t;
        EXPECT_TRUE(fs::is_directory(c.folder));
        // tmp/a is removed so that the next command must create the folders afresh.
        fs::remove_all(tmp / "a", ec);
      }
    }
}

// A link standing at a log's name (left there by anyone who may write the
// logs folder) is never followed: the write is refused, the file it leads to
// stays as it was (or is never created) and the link stays.
TEST(LogFiles, LinksAtTheirNamesAreNeverFollowed) {
  const std::string kept = "the user's own file\n";
  // outside_size is the size of the file the link points at, and 0 leaves the link dangling. A
  // size over kFrontendLogLimit would trigger a trim if the link were followed.
  struct Case {
    const char* what;
    const char* name;  // in the logs folder
    std::uint64_t outside_size;  // 0: the link dangles
    std::function<std::string()> write;  // the error, "" when it succeeded
  } cases[] = {
      {"frontend log", "frontend.log", kept.size(),
       [] { auto s = append_frontend_log({"line"}); return s.ok() ? std::string() : s.error(); }},
      {"frontend log over the trim limit", "frontend.log", kFrontendLogLimit + 1,
       [] { auto s = append_frontend_log({"line"}); return s.ok() ? std::string() : s.error(); }},
      {"frontend log, dangling", "frontend.log", 0,
       [] { auto s = append_frontend_log({"line"}); return s.ok() ? std::string() : s.error(); }},
      {"onboarding log started", "onboarding-d.log", kept.size(),
       [] { auto s = start_onboarding_log("d"); return s.ok() ? std::string() : s.error(); }},
      {"onboarding log started, dangling", "onboarding-d.log", 0,
       [] { auto s = start_onboarding_log("d"); return s.ok() ? std::string() : s.error(); }},
      {"onboarding log appended", "onboarding-d.log", kept.size(),
       [] {
         auto s = append_onboarding_log((resolve_logs_dir() / "onboarding-d.log").string(), "line");
         return s.ok() ? std::string() : s.error();
       }},
      {"onboarding log lines appended", "onboarding-d.log", kept.size(),
       [] {
         auto s = append_onboarding_log_lines((resolve_logs_dir() / "onboarding-d.log").string(), {"a", "b"});
         return s.ok() ? std::string() : s.error();
       }},
  };
  const std::map<std::string, std::string> refusals = {
      {"frontend.log", "open frontend log failed: not a regular file"},
      {"onboarding-d.log", "open onboarding log failed: not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogsRoot r;
    fs::create_directories(r.logs());
    const fs::path outside = r.home() / "outside.txt";
    std::string content;
    if (c.outside_size) {
      // The target starts with the kept line and is padded with 'x' up to outside_size. For the
      // over-limit case, that is kFrontendLogLimit + 1 bytes.
      content = kept + std::string(c.outside_size - kept.size(), 'x');
      write_text(outside, content);
    }
    // The link is in place before any log call, so each function meets it at the log's name the
    // first time it opens it.
    fs::create_symlink(outside, r.logs() / c.name);
    const std::string error = c.write();
    if (c.outside_size) EXPECT_EQ(read_text(outside), content);
    else EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(r.logs() / c.name)));
    // The two onboarding append cases expect their own error text. The start and frontend-log
    // cases use the refusal looked up by file name.
    const bool appended = std::string(c.what).find("appended") != std::string::npos;
    EXPECT_EQ(error, appended ? "append onboarding log failed: not a regular file" : refusals.at(c.name));
  }
}

// The dispatcher takes camelCase argument names. start returns the path as a JSON string, which
// append then takes back as logPath. append_frontend_log answers null, and both a path-like
// filename and a number as destPath fail.
TEST(LogCommands, ThroughTheDispatcher) {
  LogsRoot r;
  auto start = test::invoke("start_onboarding_log", {{"dateLabel", "d"}});
  ASSERT_TRUE(start.ok) << start.value;
  auto add = test::invoke("append_onboarding_log_lines", {{"logPath", start.value}, {"lines", {"x"}}});
  ASSERT_TRUE(add.ok) << add.value;
  EXPECT_EQ(read_text(start.value.get<std::string>()), "Brivok 安装配置日志 开始于 d\nx\n");
  auto fe = test::invoke("append_frontend_log", {{"lines", {"l1"}}});
  ASSERT_TRUE(fe.ok);
  EXPECT_EQ(fe.value, nullptr);
  auto exp = test::invoke("save_log_export", {{"filename", "../x"}, {"content", "c"}});
  EXPECT_FALSE(exp.ok);
  auto env = test::invoke("export_env_backup", {{"workspaceId", "w"}, {"destPath", 5}});
  EXPECT_FALSE(env.ok);
}

}  // namespace
}  // namespace brivok
