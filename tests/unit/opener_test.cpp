// Shell openers through fake xdg-open and gdbus programs placed first on PATH;
// each records its arguments, one per line, in FAKE_OPEN_DIR/<program>.args.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "data/shell_open.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Each test gets a fresh TempDir with fake xdg-open and gdbus first on PATH and FAKE_OPEN_DIR set
// to that folder. Every opener call therefore leaves a <program>.args file instead of opening
// anything.
class ShellOpeners : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    // The script writes to a temporary file named with its own pid and then renames it, so
    // recorded() never reads a half-written file. gdbus exits with FAKE_GDBUS_EXIT (default 0), so
    // a test can make the file-manager call fail.
    const std::string script =
        "#!/bin/sh\n"
        "name=$(basename \"$0\")\n"
        "out=\"$FAKE_OPEN_DIR/$name.args\"\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp.$$\"\n"
        "mv \"$out.tmp.$$\" \"$out\"\n"
        "if [ \"$name\" = gdbus ]; then exit \"${FAKE_GDBUS_EXIT:-0}\"; fi\n"
        "exit 0\n";
    for (const char* name : {"xdg-open", "gdbus"}) {
      test::write_text(bin_ / name, script);
      // owner_all gives the owner read, write and execute, so the scripts can run.
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    // The ScopedEnv members are optional so they can be set here, once bin_ exists. Being declared
    // after dir_, they are restored before the folder is removed.
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
    log_dir_.emplace("FAKE_OPEN_DIR", dir_.path().string());
  }

  // The recorded arguments of `program`, waiting for the detached child.
  std::optional<std::vector<std::string>> recorded(const std::string& program, int wait_ms = test::kStateWaitSecs * 1000) {
    const fs::path f = dir_.path() / (program + ".args");
    // Polls every 20 ms up to wait_ms and returns nullopt if the file never appears. A short wait
    // such as 200 ms is how tests check that nothing was started.
    for (int waited = 0; waited <= wait_ms; waited += 20) {
      if (fs::exists(f)) {
        std::vector<std::string> args;
        std::string text = test::read_text(f), cur;
        for (char c : text) {
          // Each line is one argument; the script ends every argument with a newline.
          if (c == '\n') { args.push_back(cur); cur.clear(); }
          else cur += c;
        }
        return args;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  TempDir dir_;
  fs::path bin_;
  std::optional<ScopedEnv> path_, log_dir_;
};

TEST_F(ShellOpeners, UrlsOfAllowedSchemesReachXdgOpen) {
  for (const char* url : {"https://example.com/a?b=1&c=2", "HTTP://example.com", "mailto:team@example.com"}) {
    // Removes the previous URL's record so that each round reads its own.
    fs::remove(dir_.path() / "xdg-open.args");
    ASSERT_TRUE(open_external_url(url).ok()) << url;
    EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{url});
  }
}

TEST_F(ShellOpeners, OtherUrlsAreRefusedAndStartNothing) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "not a url",
                          "--help", "", "/usr/bin/xterm"}) {
    auto st = open_external_url(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_TRUE(st.error().starts_with("Failed to open URL: ")) << st.error();
  }
  // One check after all the refused URLs: none of them started xdg-open.
  EXPECT_EQ(recorded("xdg-open", 200), std::nullopt);
}

TEST_F(ShellOpeners, OpenFileChecksExistenceAndPassesOneArgument) {
  auto missing = open_file_with_default((dir_.path() / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "File does not exist: " + (dir_.path() / "nope").string());
  EXPECT_EQ(recorded("xdg-open", 200), std::nullopt);

  // A name with a space and "&" checks that the path arrives as one argument, without shell
  // splitting.
  const fs::path folder = dir_.path() / "a folder & more";
  fs::create_directories(folder);
  ASSERT_TRUE(open_file_with_default(folder.string()).ok());
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{folder.string()});
}

TEST_F(ShellOpeners, ShowItemUsesTheFileManager) {
  const fs::path item = dir_.path() / "my file.txt";
  test::write_text(item, "x");
  ScopedEnv ok("FAKE_GDBUS_EXIT", "0");
  ASSERT_TRUE(show_item_in_folder(item.string()).ok());
  auto args = recorded("gdbus");
  ASSERT_TRUE(args);
  ASSERT_GE(args->size(), 2u);
  // The space is percent-encoded in the URI. The second-to-last gdbus argument is the array
  // literal of URIs.
  const std::string uri = "file://" + dir_.path().string() + "/my%20file.txt";
  EXPECT_EQ((*args)[args->size() - 2], "['" + uri + "']");
  EXPECT_NE(std::find(args->begin(), args->end(), "org.freedesktop.FileManager1.ShowItems"), args->end());
  EXPECT_EQ(recorded("xdg-open", 200), std::nullopt);
}

TEST_F(ShellOpeners, ShowItemFallsBackToTheFolder) {
  const fs::path item = dir_.path() / "sub" / "f.txt";
  fs::create_directories(item.parent_path());
  test::write_text(item, "x");
  ScopedEnv fail("FAKE_GDBUS_EXIT", "1");
  ASSERT_TRUE(show_item_in_folder(item.string()).ok());
  // When gdbus fails, the item's parent folder is opened with xdg-open instead.
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{(dir_.path() / "sub").string()});

  auto missing = show_item_in_folder((dir_.path() / "gone").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Path does not exist: " + (dir_.path() / "gone").string());
}

TEST_F(ShellOpeners, MissingOpenerIsReported) {
  // PATH names a folder that does not exist, so no opener can be found.
  ScopedEnv empty_path("PATH", (dir_.path() / "empty").string());
  auto st = open_external_url("https://example.com");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Failed to open URL: ")) << st.error();
  // The message must give a reason after the prefix.
  EXPECT_GT(st.error().size(), std::string("Failed to open URL: ").size());
}

TEST_F(ShellOpeners, ThroughTheDispatcher) {
  auto r = test::invoke("open_external_url", {{"url", "https://example.com"}});
  ASSERT_TRUE(r.ok) << r.value;
  // A successful open answers null.
  EXPECT_EQ(r.value, nullptr);
  auto bad = test::invoke("open_external_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(bad.ok);
}

}  // namespace
}  // namespace brivok
