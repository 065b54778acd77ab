/*
 * Checks how the data root folder is chosen and reported. A set root environment variable is taken
 * exactly as given; when it is unset, empty or not valid UTF-8, a root_config.json under the
 * default root in the home folder may name a custom root, and warnings go to stderr. HomeOnly
 * gives each test a temporary home with the variable unset. The parameterised RootResolution suite
 * writes a config, calls resolve_root_dir and compares both the path and the captured stderr.
 * Other tests go through test::invoke to check the root-info and platform-info commands, and
 * resolve_cli_bin_dir.
 */
#include <gtest/gtest.h>

#include "data/paths.hpp"
#include "platform/env.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

// A temporary HOME with no BRIVOK_ROOT: root_config.json decides.
struct HomeOnly {
  test::TempRoot tmp;
  // Declared after tmp, so it is set up after and torn down before it; default_root() and
  // root_config() both derive from tmp's home, so a config written through them sits under
  // home/.brivok, where the tests expect the resolver to read it.
  test::ScopedEnv no_root{"BRIVOK_ROOT", nullptr};
  fs::path home() const { return tmp.home(); }
  fs::path default_root() const { return tmp.home() / ".brivok"; }
  void root_config(const std::string& text) { test::write_text(default_root() / "root_config.json", text); }
};

TEST(DataRoot, EnvironmentVariableIsUsedVerbatim) {
  test::TempRoot tmp;
  {
    // Leading and trailing blanks survive: the value is neither trimmed nor normalised.
    test::ScopedEnv env("BRIVOK_ROOT", " /tmp/with blanks ");
    EXPECT_EQ(resolve_root_dir(), fs::path(" /tmp/with blanks "));
  }
  {
    test::ScopedEnv env("BRIVOK_ROOT", "relative/root");
    // A relative value stays relative, and the workspace, logs and modules folders are plain joins
    // under it, e.g. workspace id w1 gives relative/root/workspaces/w1.
    EXPECT_EQ(resolve_root_dir(), fs::path("relative/root"));
    EXPECT_EQ(resolve_workspace_dir("w1"), fs::path("relative/root/workspaces/w1"));
    EXPECT_EQ(resolve_logs_dir(), fs::path("relative/root/logs"));
    EXPECT_EQ(resolve_modules_dir(), fs::path("relative/root/modules"));
  }
}

struct RootCase {
  const char* name;
  int env_mode;          // 0 unset, 1 empty, 2 invalid UTF-8
  std::string config;    // root_config.json text ("" = no file); "@" in it stands for the temp dir
  int expect;            // 0 default root, 1 the custom root
  const char* stderr_part;  // expected warning text part, nullptr: nothing on stderr
};

class RootResolution : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootResolution, Resolves) {
  const auto& c = GetParam();
  HomeOnly h;
  // Left empty in mode 0, so the fixture's unset variable stays in force; modes 1 and 2 override
  // it for this test only.
  std::optional<test::ScopedEnv> env;
  if (c.env_mode == 1) env.emplace("BRIVOK_ROOT", "");
  // Mode 2 sets bytes that the case table labels invalid UTF-8; the expected result shows the
  // config still decides.
  if (c.env_mode == 2) env.emplace("BRIVOK_ROOT", "\xFF\xFE");
  // The parent of the temporary home is the temp folder that "@" stands for, so "exists" (a
  // folder) and "afile" (a regular file) are siblings of home that the configs can point at.
  fs::path base = h.tmp.home().parent_path();
  fs::create_directories(base / "exists");
  test::write_text(base / "afile", "x");
  std::string config = c.config;
  std::string custom;
  // Every "@" is replaced in turn; if base were /t, {"custom_root":"@/exists"} becomes
  // {"custom_root":"/t/exists"}.
  for (auto pos = config.find('@'); pos != std::string::npos; pos = config.find('@')) config.replace(pos, 1, base.string());
  // An empty config means no file is written at all, unlike "{}" which writes an empty object.
  if (!config.empty()) h.root_config(config);
  // 15 is the length of the pattern "custom_root":" (quote, eleven letters, quote, colon, quote),
  // so b points at the path's first character. A null value does not match and leaves custom
  // empty, which only matters for cases that expect the default.
  if (auto s = config.find("\"custom_root\":\""); s != std::string::npos) {
    auto b = s + 15;
    custom = config.substr(b, config.find('"', b) - b);
  }
  // Capturing starts only after setup, so only output from resolve_root_dir itself is compared.
  testing::internal::CaptureStderr();
  fs::path got = resolve_root_dir();
  std::string err = testing::internal::GetCapturedStderr();
  if (c.expect == 0) EXPECT_EQ(got, h.default_root());
  else EXPECT_EQ(got, fs::path(custom));
  if (c.stderr_part) EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
  else EXPECT_EQ(err, "");
}

// The name generator turns each case's name field into the test name, so names must stay unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    DataRoot, RootResolution,
    ::testing::Values(
        RootCase{"no_config", 0, "", 0, nullptr},
        RootCase{"empty_env_config_decides", 1, R"({"custom_root":"@/exists"})", 1, nullptr},
        RootCase{"invalid_utf8_env_ignored", 2, R"({"custom_root":"@/exists"})", 1, nullptr},
        RootCase{"custom_exists", 0, R"({"custom_root":"@/exists"})", 1, nullptr},
        RootCase{"custom_missing_parent_exists", 0, R"({"custom_root":"@/exists/new"})", 1, nullptr},
        RootCase{"custom_regular_file", 0, R"({"custom_root":"@/afile"})", 1, nullptr},
        RootCase{"custom_missing_parent_missing", 0, R"({"custom_root":"@/nope/deeper"})", 0,
                 "is not accessible, falling back to default\n"},
        RootCase{"custom_null", 0, R"({"custom_root":null})", 0, nullptr},
        RootCase{"custom_empty", 0, R"({"custom_root":""})", 0, nullptr},
        RootCase{"empty_object", 0, "{}", 0, nullptr},
        RootCase{"invalid_json", 0, "{nope", 0, "warning: failed to parse "},
        RootCase{"bare_string", 0, "\"/x\"", 0, "expected struct RootConfig"}),
    [](const auto& info) { return std::string(info.param.name); });

// The root-info command still reports the configured customRoot even though currentRoot has fallen
// back to the default.
TEST(DataRoot, InaccessibleCustomRootWarningTextAndRootInfo) {
  HomeOnly h;
  std::string missing = (h.home() / "nope" / "deeper").string();
  h.root_config(R"({"custom_root":")" + missing + "\"}");
  testing::internal::CaptureStderr();
  auto r = test::invoke("get_root_dir_info");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "WARNING: custom root dir '" + missing + "' is not accessible, falling back to default\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), json({{"defaultRoot", h.default_root().string()},
                                  {"currentRoot", h.default_root().string()},
                                  {"customRoot", missing}})
                                .dump());
}

// The prefix must begin stderr and also appear again right after the first message's ", using
// defaults" ending, so the same parse warning is printed at least twice for one root-info call.
TEST(DataRoot, UnparsableConfigWarnsTwiceInRootInfo) {
  HomeOnly h;
  h.root_config("{bad");
  testing::internal::CaptureStderr();
  auto r = test::invoke("get_root_dir_info");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["customRoot"], nullptr);
  std::string prefix = "warning: failed to parse " + (h.default_root() / "root_config.json").string() + ": ";
  // rfind with start 0 matches only at position 0, so this is a prefix test.
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_NE(err.find(", using defaults\n" + prefix), std::string::npos) << err;
}

TEST(DataRoot, PlatformInfoReportsDefaultRootEvenWithCustomRoot) {
  HomeOnly h;
  fs::create_directories(h.home() / "custom");
  h.root_config(R"({"custom_root":")" + (h.home() / "custom").string() + "\"}");
  auto p = test::invoke("get_platform_info");
  ASSERT_TRUE(p.ok);
  // The expected os and arch values make this test pass only on a linux x86_64 host.
  EXPECT_EQ(p.value.dump(), json({{"os", "linux"},
                                  {"arch", "x86_64"},
                                  {"homeDir", h.home().string()},
                                  {"brivokRootDir", h.default_root().string()}})
                                .dump());
  // Unlike platform info, root info reports the custom root as current, since that folder exists.
  auto r = test::invoke("get_root_dir_info");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["currentRoot"], (h.home() / "custom").string());
  EXPECT_EQ(r.value["customRoot"], (h.home() / "custom").string());
  EXPECT_EQ(r.value["defaultRoot"], h.default_root().string());
}

TEST(DataRoot, CliBinDirIsBesideTheExecutable) {
  test::TempRoot tmp;
  // The expected folder is bin beside the running test binary, so it follows wherever that binary
  // is built.
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(resolve_cli_bin_dir(), exe->parent_path() / "bin");
}

}  // namespace
}  // namespace brivok
