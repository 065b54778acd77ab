/*
 * Covers pip index arguments, the default index setting, the tail cut from long pip output and
 * create_venv's handling of existing folders. pip_install and pip_uninstall run against a real
 * venv and a loopback package index. A suite fixture builds one venv with pip, a fake wheel and an
 * index server once for all its tests. Install runs emit stage and line events whose order and
 * percentages the tests pin down; failures carry fixed messages or the output tail. The last test
 * drives the same steps through the invoke driver beside a shipped runtime.
 */
#include <gtest/gtest.h>

#include "py_fixture.hpp"
#include "python/index_settings.hpp"
#include "python/venv_pip.hpp"

namespace brivok::python {
namespace {
namespace fs = std::filesystem;

using test::TempDir;
using test::TempRoot;

// The lines the verify step appends after a good install; 1.26.8 is the version the fake wheel
// reports.
const char* kVerifyTail = "=== verify ===\nimport brivok.setup_center.bridge: OK\nbrivok version: 1.26.8\n";

bool ends_with(const std::string& s, const std::string& tail) {
  // The size check comes first, so compare is never given a start position before the beginning of
  // s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PipIndex, TrustedHostOnlyForPlainHttp) {
  struct Case {
    std::string index;
    std::string host;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"https://mirror.example/pypi/simple/", "mirror.example", {"-i", "https://mirror.example/pypi/simple/"}},
      {"http://127.0.0.1:8080/simple/", "127.0.0.1:8080",
       {"-i", "http://127.0.0.1:8080/simple/", "--trusted-host", "127.0.0.1:8080"}},
      {"http://user:pw@idx.local:81/simple", "user:pw@idx.local:81",
       {"-i", "http://user:pw@idx.local:81/simple", "--trusted-host", "user:pw@idx.local:81"}},
      {"idx.local/simple", "", {"-i", "idx.local/simple"}},
      {"", "", {"-i", ""}},
      {"http://a//b/c", "a", {"-i", "http://a//b/c", "--trusted-host", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted_host_of(c.index), c.host) << c.index;
    EXPECT_EQ(index_args(c.index), c.args) << c.index;
  }
}

TEST(PipIndex, DefaultIndexFollowsTheSetting) {
  {
    test::ScopedEnv unset("BRIVOK_PYPI_MIRROR", nullptr);
    EXPECT_EQ(default_pip_index().rfind("https://", 0), 0u);
    EXPECT_TRUE(ends_with(default_pip_index(), "/pypi/simple/"));
  }
  test::ScopedEnv mirror("BRIVOK_PYPI_MIRROR", "http://127.0.0.1:9/");
  // The mirror base keeps its trailing slash and "pypi/simple/" is appended to it.
  EXPECT_EQ(default_pip_index(), "http://127.0.0.1:9/pypi/simple/");
}

TEST(PipInstallLog, OutputTailStartsOnCharacterBoundary) {
  EXPECT_EQ(output_tail("short"), "short");
  std::string log = std::string(10, 'a') + std::string(3000, '\0');
  // 3-byte characters: 6000 bytes from the end falls inside one of them.
  std::string big = "x";
  // big is 7501 bytes: one ASCII byte, then 2500 three-byte characters; the tail must be whole
  // characters taken from the end, within 6000 bytes.
  for (int i = 0; i < 2500; ++i) big += "\xE2\x9C\x93";
  std::string tail = output_tail(big);
  EXPECT_LE(tail.size(), 6000u);
  EXPECT_EQ(tail.size() % 3, 0u);
  EXPECT_EQ(tail.substr(0, 3), "\xE2\x9C\x93");
  EXPECT_TRUE(ends_with(big, tail));
}

TEST(CreateVenv, ExistingAndHalfMadeFolders) {
  TempRoot root;
  TempDir d;
  // A complete venv: answered at once.
  fs::create_directories(d.path() / "ok" / "bin");
  test::write_text(d.path() / "ok" / "bin" / "python", "");
  auto ok = create_venv((d.path() / "ok").string());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (d.path() / "ok").string());
  // A folder holding something but no interpreter, or a file: reported, not success.
  test::write_text(d.path() / "half" / "pyvenv.cfg", "home = /x\n");
  test::write_text(d.path() / "file", "x");
  // A folder with contents but no interpreter, and a plain file, both fail with their path in the
  // message.
  for (const char* name : {"half", "file"}) {
    auto r = create_venv((d.path() / name).string());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().find((d.path() / name).string()), std::string::npos) << r.error();
  }
  // Nothing there and no shipped runtime beside the test program.
  auto none = create_venv((d.path() / "new").string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "安装包内置 Python 不可用，请重新安装 Brivok");
  // The failed call leaves no folder behind.
  EXPECT_FALSE(fs::exists(d.path() / "new"));
  // An existing empty folder is taken like a missing one.
  fs::create_directories(d.path() / "empty");
  auto empty = create_venv((d.path() / "empty").string());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "安装包内置 Python 不可用，请重新安装 Brivok");
}

// One venv with pip and a loopback index holding the fake platform package.
class PipInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Heap objects built once for the whole suite, since making the venv and the wheel is slow.
    dir_ = new TempDir();
    test::make_pip_venv(dir_->path() / "venv");
    test::build_fake_wheel(dir_->path() / "index");
    index_ = new test::PyServer("pypi_index.py", {(dir_->path() / "index").string()});
  }
  static void TearDownTestSuite() {
    // The index server is stopped before the folder it serves from is deleted.
    delete index_;
    delete dir_;
  }
  static std::string venv() { return (dir_->path() / "venv").string(); }
  static std::string index_url() { return index_->url("/simple/"); }
  static TempDir* dir_;
  static test::PyServer* index_;
};
// Null until SetUpTestSuite runs.
TempDir* PipInstall::dir_ = nullptr;
test::PyServer* PipInstall::index_ = nullptr;

TEST_F(PipInstall, InstallVerifyFailUninstall) {
  TempRoot root;
  std::vector<PipInstallEvent> events;
  auto sink = [&](const PipInstallEvent& e) { events.push_back(e); };

  auto log = pip_install(venv(), "brivok", index_url(), sink);
  ASSERT_TRUE(log.ok()) << log.error();
  // The log is built from three sections: the upgrade header opens it, the install header follows
  // a blank line, and the verify lines close it.
  EXPECT_EQ(log->rfind("=== pip upgrade (best-effort) ===\n", 0), 0u);
  EXPECT_NE(log->find("\n\n=== pip install ===\n"), std::string::npos);
  EXPECT_TRUE(ends_with(*log, kVerifyTail)) << *log;

  std::vector<std::pair<std::string, int>> stages;
  // A stage event carries stage and percent but no text; a line event carries only text.
  for (const auto& e : events) {
    if (e.kind == "stage") {
      EXPECT_FALSE(e.text);
      stages.emplace_back(*e.stage, *e.percent);
    } else {
      EXPECT_EQ(e.kind, "line");
      EXPECT_FALSE(e.stage);
      EXPECT_FALSE(e.percent);
      ASSERT_TRUE(e.text);
    }
  }
  EXPECT_EQ(stages, (std::vector<std::pair<std::string, int>>{
                        {"升级 pip（best-effort）", 40}, {"安装 brivok（pip）", 70}, {"验证安装", 95}, {"完成", 100}}));
  ASSERT_GE(events.size(), 5u);
  // The upgrade header arrives as the second event with a leading newline, which the returned log
  // does not begin with.
  EXPECT_EQ(*events[1].text, "\n=== pip upgrade (best-effort) ===\n");
  size_t n = events.size();
  // The three verify lines sit just before the final event.
  EXPECT_EQ(*events[n - 4].text, "\n=== verify ===\n");
  EXPECT_EQ(*events[n - 3].text, "import brivok.setup_center.bridge: OK\n");
  EXPECT_EQ(*events[n - 2].text, "brivok version: 1.26.8\n");

  // The package without its bridge module: installed, but verify fails.
  auto site = test::run_cmd({venv() + "/bin/python", "-c", "import brivok,os;print(os.path.dirname(brivok.__file__))"});
  // Without setup_center the package still installs, but the verify import of the bridge module
  // fails.
  fs::remove_all(fs::path(site.out.substr(0, site.out.find('\n'))) / "setup_center");
  auto broken = pip_install(venv(), "brivok", index_url(), [](const PipInstallEvent&) {});
  ASSERT_FALSE(broken.ok());
  // The error starts with the fixed message and an empty stdout section, followed by the stderr
  // that holds the import error.
  EXPECT_EQ(broken.error().rfind("brivok 已安装，但缺少 Setup Center 所需模块（brivok.setup_center.bridge）。\n"
                                 "这通常意味着你安装的 brivok 版本过旧或来源不包含该模块。\nstdout:\n\nstderr:\n",
                                 0),
            0u)
      << broken.error();
  EXPECT_NE(broken.error().find("ModuleNotFoundError"), std::string::npos);

  // The package name is trimmed of spaces and the newline; a name that is all whitespace is
  // rejected.
  auto removed = pip_uninstall(venv(), "  brivok \n");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, "ok");
  EXPECT_NE(test::run_cmd({venv() + "/bin/python", "-c", "import brivok"}).status, 0);
  EXPECT_EQ(pip_uninstall(venv(), "   ").error(), "package_name is empty");
}

TEST_F(PipInstall, FailedInstallShowsTheOutputTail) {
  TempRoot root;
  std::vector<PipInstallEvent> events;
  auto r = pip_install(venv(), "no-such-package-xyz", index_url(), [&](const PipInstallEvent& e) { events.push_back(e); });
  ASSERT_FALSE(r.ok());
  const std::string head = "pip install failed: 1\n\n--- output tail ---\n";
  // The failure starts with the exit status 1 and a fixed header; the captured output tail follows
  // it.
  ASSERT_EQ(r.error().rfind(head, 0), 0u) << r.error();
  std::string tail = r.error().substr(head.size());
  EXPECT_NE(tail.find("=== pip install ==="), std::string::npos);
  EXPECT_NE(tail.find("no-such-package-xyz"), std::string::npos);
  // The sequence ends in the install stage: no verify, no 100.
  int last_percent = 0;
  for (const auto& e : events)
    if (e.kind == "stage") last_percent = *e.percent;
  // The last stage seen is the install stage at 70, and the last event is an output line.
  EXPECT_EQ(last_percent, 70);
  EXPECT_EQ(events.back().kind, "line");
}

TEST(PipInstallNoInterpreter, FailsBeforeAnyEvent) {
  TempRoot root;
  TempDir d;
  int events = 0;
  // No venv interpreter and no shipped runtime: the call fails before the sink is ever called.
  auto r = pip_install((d.path() / "venv").string(), "brivok", std::nullopt, [&](const PipInstallEvent&) { ++events; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "未找到可用 Python 解释器（venv/bundled）。请重新安装 Brivok 以恢复内置 Python。");
  EXPECT_EQ(events, 0);
}

// Through the invoke driver beside a shipped runtime: the venv is made from
// the runtime, the package comes from the loopback index, and the bridge and
// version commands then answer from the new venv.
TEST(PythonSetupInvoke, CreateVenvPipInstallVersionAndProviders) {
  TempRoot root;
  TempDir d;
  test::InvokeCopy inv(d.path() / "app");
  test::make_shipped_runtime(inv.server_dir());
  test::build_fake_wheel(d.path() / "index");
  test::PyServer index("pypi_index.py", {(d.path() / "index").string()});
  std::string venv = (root.root() / "venv").string();
  // Unlike the bare create_venv test, a shipped runtime is present here, so an existing empty
  // folder becomes a venv.
  fs::create_directories(venv);  // an empty folder chosen beforehand

  auto made = inv.run("create_venv", json{{"pythonCommand", json::array({"python3"})}, {"venvDir", venv}});
  ASSERT_TRUE(made.ok) << made.value << made.stderr_text;
  EXPECT_EQ(made.value, venv);
  EXPECT_TRUE(fs::exists(fs::path(venv) / "bin" / "python"));

  auto installed = inv.run("pip_install", json{{"venvDir", venv}, {"packageSpec", "brivok"}, {"indexUrl", index.url("/simple/")}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_TRUE(ends_with(installed.value.get<std::string>(), kVerifyTail));
  int stage_events = 0;
  // Install events reach stderr as JSON lines tagged pip_install_event; the four stages match the
  // 40, 70, 95, 100 sequence above.
  for (const auto& line : installed.stderr_json())
    if (line.value("event", "") == "pip_install_event" && line["payload"]["kind"] == "stage") ++stage_events;
  EXPECT_EQ(stage_events, 4);

  auto version = inv.run("brivok_version", json{{"venvDir", venv}});
  ASSERT_TRUE(version.ok) << version.value;
  EXPECT_EQ(version.value, "1.26.8");

  auto providers = inv.run("brivok_list_providers", json{{"venvDir", venv}});
  ASSERT_TRUE(providers.ok) << providers.value;
  ASSERT_TRUE(providers.value.is_string());
  json parsed = json::parse(providers.value.get<std::string>());
  EXPECT_EQ(parsed["providers"][0]["slug"], "openai");

  // The shipped version file, when present, answers without Python.
  fs::create_directories(inv.server_dir() / "_internal" / "brivok");
  test::write_text(inv.server_dir() / "_internal" / "brivok" / "_bundled_version.txt", "v2.3.1\n");
  // The version file is used even though the venv does not exist; the trailing newline is dropped
  // and the leading "v" kept.
  auto shipped = inv.run("brivok_version", json{{"venvDir", "/nonexistent"}});
  ASSERT_TRUE(shipped.ok) << shipped.value;
  EXPECT_EQ(shipped.value, "v2.3.1");
}

}  // namespace
}  // namespace brivok::python
