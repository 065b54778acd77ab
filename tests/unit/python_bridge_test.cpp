/*
 * Tests the Python bridge commands through the invoke driver and run_python_module. The suite
 * builds one venv in which the fake package is importable and shares it across tests. Environment
 * variables steer that package: with the echo switch it reports the argv and environment it
 * received, and other variables set its stdout, stderr and exit code. The tests check how each
 * command's JSON arguments map to a command line, which inherited Python variables are removed,
 * how output is trimmed, the exact failure texts (including death by signal), input validation and
 * a version query.
 */
#include <gtest/gtest.h>

#include <set>

#include "py_fixture.hpp"
#include "python/bridge.hpp"

namespace brivok::python {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TempRoot;

class Bridge : public ::testing::Test {
 protected:
  // The venv is built once for the whole suite because creating it is slow; every test reads it
  // through venv().
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    test::make_fake_brivok_venv(dir_->path() / "venv");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string venv() { return (dir_->path() / "venv").string(); }
  // A static raw pointer because the folder must live from suite setup to suite teardown, outside
  // any single test.
  static TempDir* dir_;
};
TempDir* Bridge::dir_ = nullptr;

struct BridgeCase {
  const char* command;
  json args;                   // besides venvDir
  std::vector<std::string> argv;  // "{ws}" stands for the workspace folder
};

TEST_F(Bridge, EveryCommandMapsItsArguments) {
  TempRoot root;
  ScopedEnv echo("BRIVOK_FAKE_BRIDGE_ECHO", "1");
  const std::string ws = "{ws}";
  const std::vector<BridgeCase> cases = {
      {"brivok_list_providers", json::object(), {"list-providers"}},
      {"brivok_list_models", {{"apiType", "openai"}, {"baseUrl", "http://b"}, {"providerSlug", "p"}, {"apiKey", "sk-1"}},
       {"list-models", "--api-type", "openai", "--base-url", "http://b", "--provider-slug", "p"}},
      {"brivok_list_models", {{"apiType", "openai"}, {"baseUrl", "http://b"}, {"providerSlug", nullptr}, {"apiKey", ""}},
       {"list-models", "--api-type", "openai", "--base-url", "http://b"}},
      {"brivok_list_skills", {{"workspaceId", "w1"}}, {"list-skills", "--workspace-dir", ws}},
      {"brivok_install_skill", {{"workspaceId", "w1"}, {"url", "https://s/x"}},
       {"install-skill", "--workspace-dir", ws, "--url", "https://s/x"}},
      {"brivok_uninstall_skill", {{"workspaceId", "w1"}, {"skillName", "sk"}},
       {"uninstall-skill", "--workspace-dir", ws, "--skill-name", "sk"}},
      {"brivok_list_marketplace", json::object(), {"list-marketplace"}},
      {"brivok_get_skill_config", {{"workspaceId", "w1"}, {"skillName", "sk"}},
       {"get-skill-config", "--workspace-dir", ws, "--skill-name", "sk"}},
      {"brivok_health_check_im", {{"workspaceId", "w1"}}, {"health-check-im", "--workspace-dir", ws}},
      {"brivok_health_check_im", {{"workspaceId", "w1"}, {"channel", ""}},
       {"health-check-im", "--workspace-dir", ws, "--channel", ""}},
      {"brivok_health_check_endpoint", {{"workspaceId", "w1"}, {"endpointName", "main"}},
       {"health-check-endpoint", "--workspace-dir", ws, "--endpoint-name", "main"}},
      {"brivok_health_check_endpoint", {{"workspaceId", "w1"}, {"endpointName", nullptr}},
       {"health-check-endpoint", "--workspace-dir", ws}},
      {"brivok_ensure_channel_deps", {{"workspaceId", "w1"}}, {"ensure-channel-deps", "--workspace-dir", ws}},
      {"brivok_feishu_validate", {{"appId", "a"}, {"appSecret", "s"}},
       {"feishu-validate", "--app-id", "a", "--app-secret", "s", "--domain", "feishu"}},
      {"brivok_feishu_validate", {{"appId", "a"}, {"appSecret", "s"}, {"domain", "lark"}},
       {"feishu-validate", "--app-id", "a", "--app-secret", "s", "--domain", "lark"}},
      {"brivok_feishu_onboard_start", {{"domain", nullptr}}, {"feishu-onboard-start", "--domain", "feishu"}},
      {"brivok_feishu_onboard_start", {{"domain", ""}}, {"feishu-onboard-start", "--domain", ""}},
      {"brivok_feishu_onboard_poll", {{"deviceCode", "dc"}},
       {"feishu-onboard-poll", "--domain", "feishu", "--device-code", "dc"}},
      {"brivok_qqbot_validate", {{"appId", "a"}, {"appSecret", "s"}},
       {"qqbot-validate", "--app-id", "a", "--app-secret", "s"}},
      {"brivok_qqbot_onboard_start", json::object(), {"qqbot-onboard-start"}},
      {"brivok_qqbot_onboard_poll", {{"sessionId", "s1"}}, {"qqbot-onboard-poll", "--session-id", "s1"}},
      {"brivok_qqbot_onboard_create", json::object(), {"qqbot-onboard-create"}},
      {"brivok_qqbot_onboard_poll_and_create", {{"sessionId", "s1"}},
       {"qqbot-onboard-poll-and-create", "--session-id", "s1"}},
      {"brivok_wecom_onboard_start", json::object(), {"wecom-onboard-start"}},
      {"brivok_wecom_onboard_poll", {{"scode", "c"}}, {"wecom-onboard-poll", "--scode", "c"}},
      {"brivok_wechat_onboard_start", json::object(), {"wechat-onboard-start"}},
      {"brivok_wechat_onboard_poll", {{"qrcode", "q"}}, {"wechat-onboard-poll", "--qrcode", "q"}},
  };
  std::set<std::string> covered;
  // The same layout that resolve_workspace_dir uses under the temporary root: workspaces/<id>.
  const std::string ws_dir = (root.root() / "workspaces" / "w1").string();
  for (const auto& c : cases) {
    json args = c.args;
    args["venvDir"] = venv();
    auto r = test::invoke(c.command, args);
    ASSERT_TRUE(r.ok) << c.command << ": " << r.value;
    // The ok value is the child's JSON text as a string, so it is parsed a second time here.
    ASSERT_TRUE(r.value.is_string()) << c.command;  // the JSON text itself, not a parsed value
    json echo = json::parse(r.value.get<std::string>());
    std::vector<std::string> want = c.argv;
    for (auto& a : want)
      if (a == "{ws}") a = ws_dir;
    EXPECT_EQ(echo["argv"].get<std::vector<std::string>>(), want) << c.command << " " << c.args;
    // The child environment: UTF-8 pair, no PYTHONPATH for a venv interpreter.
    EXPECT_EQ(echo["env"]["PYTHONUTF8"], "1") << c.command;
    EXPECT_EQ(echo["env"]["PYTHONIOENCODING"], "utf-8") << c.command;
    EXPECT_FALSE(echo["env"].contains("PYTHONPATH")) << c.command;
    if (std::string(c.command) == "brivok_list_models") {
      // The key reaches the child only through this environment variable, even when it is empty;
      // the loop below checks that "sk-1" never appears in argv.
      ASSERT_TRUE(echo["env"].contains("SETUPCENTER_API_KEY"));  // set also when empty
      EXPECT_EQ(echo["env"]["SETUPCENTER_API_KEY"], c.args["apiKey"]);
      for (const auto& a : want) EXPECT_NE(a, "sk-1");
    } else {
      EXPECT_FALSE(echo["env"].contains("SETUPCENTER_API_KEY")) << c.command;
    }
    covered.insert(c.command);
  }
  // Counts distinct commands, not cases: 29 cases cover 22 commands, so adding a new command needs
  // a case here and a new count.
  EXPECT_EQ(covered.size(), 22u);
}

TEST_F(Bridge, InheritedPythonVariablesNeverReachTheChild) {
  TempRoot root;
  ScopedEnv echo("BRIVOK_FAKE_BRIDGE_ECHO", "1");
  ScopedEnv home("PYTHONHOME", "/bogus/home");
  ScopedEnv venv_env("VIRTUAL_ENV", "/bogus/venv");
  ScopedEnv index("PIP_INDEX_URL", "http://bogus/");
  ScopedEnv conda("CONDA_PREFIX", "/bogus/conda");
  // Calls the bridge runner directly with the bogus variables set; ok() is asserted first, so a
  // failed start shows its error text instead of a parse failure.
  auto r = run_python_module(venv(), kBridgeModule, {"list-skills"}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  json env = json::parse(*r)["env"];
  for (const char* k : {"PYTHONHOME", "VIRTUAL_ENV", "CONDA_PREFIX", "PYTHONPATH"}) EXPECT_FALSE(env.contains(k)) << k;
}

TEST_F(Bridge, OutputTrimmingAndFailureTexts) {
  TempRoot root;
  struct Case {
    const char* stdout_text;
    const char* stderr_text;
    const char* exit_code;
    bool ok;
    std::string want;
  };
  // A non-zero exit is a failure even when stdout holds JSON. The text is "python failed: exit
  // code: N", then stdout and stderr under their headers; with exit 3 and stdout "x" that gives
  // "...3\nstdout:\nx\n\nstderr:\n". Empty output with exit 0 succeeds as an empty string.
  const std::vector<Case> cases = {
      {"  {\"a\": 1}  ", "", "0", true, "{\"a\": 1}"},
      {"\xE3\x80\x80{\"b\":2}\xC2\xA0", "", "0", true, "{\"b\":2}"},  // Unicode white space trimmed too
      {"", "", "0", true, ""},
      {"{\"error\": \"bad key\"}", "Traceback: boom\n", "1", false,
       "python failed: exit code: 1\nstdout:\n{\"error\": \"bad key\"}\n\nstderr:\nTraceback: boom\n"},
      {"x", "", "3", false, "python failed: exit code: 3\nstdout:\nx\n\nstderr:\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv out("BRIVOK_FAKE_BRIDGE_STDOUT", c.stdout_text);
    ScopedEnv err("BRIVOK_FAKE_BRIDGE_STDERR", c.stderr_text);
    ScopedEnv code("BRIVOK_FAKE_BRIDGE_EXIT", c.exit_code);
    auto r = test::invoke("brivok_qqbot_onboard_start", json{{"venvDir", venv()}});
    EXPECT_EQ(r.ok, c.ok) << c.stdout_text;
    EXPECT_EQ(r.value, c.want) << c.stdout_text;
  }
}

TEST_F(Bridge, ChildEndedBySignal) {
  TempRoot root;
  // A module that kills itself stands in for a crashing bridge.
  TempDir mod;
  // flush=True pushes "partial" into the pipe before the kill; left in the buffer, it would be
  // lost and the expected text would not match.
  test::write_text(mod.path() / "crasher.py", "import os, signal\nprint('partial', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n");
  auto site = test::run_cmd({venv() + "/bin/python", "-c", "import sysconfig;print(sysconfig.get_paths()['purelib'])"});
  // The .pth file goes into the shared venv's purelib folder, so the module can be imported there.
  fs::path pth = fs::path(site.out.substr(0, site.out.find('\n'))) / "crasher_test.pth";
  test::write_text(pth, mod.path().string() + "\n");
  auto r = run_python_module(venv(), "crasher", {}, {});
  // Removed before the assertions, so a failing assertion still leaves the shared venv as the
  // other tests expect it.
  fs::remove(pth);
  ASSERT_FALSE(r.ok());
  // Death by signal is reported by number and name instead of an exit code, and output printed
  // before the crash is kept.
  EXPECT_EQ(r.error(), "python failed: signal: 9 (SIGKILL)\nstdout:\npartial\n\nstderr:\n");
}

TEST_F(Bridge, WorkspaceIdIsCheckedAndMissingInterpreterReported) {
  TempRoot root;
  // A workspace id that climbs out of the workspaces folder is refused, with a message that
  // mentions the workspace id.
  auto bad = test::invoke("brivok_list_skills", json{{"venvDir", venv()}, {"workspaceId", "../../etc"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("workspace id"), std::string::npos) << bad.value;

  TempDir empty;
  auto none = test::invoke("brivok_list_providers", json{{"venvDir", (empty.path() / "venv").string()}});
  EXPECT_FALSE(none.ok);
  // A venvDir with no interpreter gives this exact fixed message.
  EXPECT_EQ(none.value, "未找到可用 Python 解释器（venv/bundled）。请重新安装 Brivok 以恢复内置 Python。");

  // The key is required: decoding fails before any child starts.
  auto no_key = test::invoke("brivok_list_models", json{{"venvDir", venv()}, {"apiType", "x"}, {"baseUrl", "y"}});
  EXPECT_FALSE(no_key.ok);
  EXPECT_NE(no_key.value.get<std::string>().find("apiKey"), std::string::npos);
}

TEST_F(Bridge, CannedProviderAndModelAnswers) {
  TempRoot root;
  auto providers = test::invoke("brivok_list_providers", json{{"venvDir", venv()}});
  ASSERT_TRUE(providers.ok) << providers.value;
  // With the echo switch unset, the package returns its canned answers: two providers.
  EXPECT_EQ(json::parse(providers.value.get<std::string>())["providers"].size(), 2u);
  auto models = test::invoke("brivok_list_models", json{{"venvDir", venv()}, {"apiType", "openai"},
                                                         {"baseUrl", "http://127.0.0.1:1/v1"}, {"apiKey", "sk-x"}});
  ASSERT_TRUE(models.ok) << models.value;
  json m = json::parse(models.value.get<std::string>());
  // The key set only in the environment still reached the child, since it reports receiving it.
  EXPECT_TRUE(m["api_key_received"].get<bool>());
  EXPECT_EQ(m["models"][0]["id"], "fake-model-1");
}

TEST_F(Bridge, VersionQueryFromVenv) {
  TempRoot root;
  auto v = test::invoke("brivok_version", json{{"venvDir", venv()}});
  ASSERT_TRUE(v.ok) << v.value;
  EXPECT_EQ(v.value, "1.26.8");

  // A venv without the package: the python-failed text with the traceback.
  TempDir bare;
  auto made = test::run_cmd({test::python3().string(), "-m", "venv", "--without-pip", (bare.path() / "v").string()});
  ASSERT_EQ(made.status, 0);
  auto missing = test::invoke("brivok_version", json{{"venvDir", (bare.path() / "v").string()}});
  ASSERT_FALSE(missing.ok);
  std::string text = missing.value.get<std::string>();
  // A prefix test: exit code 1, empty stdout, and stderr that begins with the import traceback.
  EXPECT_EQ(text.rfind("python failed: exit code: 1\nstdout:\n\nstderr:\nTraceback", 0), 0u) << text;
}

}  // namespace
}  // namespace brivok::python
