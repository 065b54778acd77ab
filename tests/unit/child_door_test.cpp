// The spawn door: no child starts with an argument, an environment name or
// value, or a working folder the system would cut at a NUL. Commands refuse
// such a text as their argument error before anything starts; the stand-ins
// (the venv's interpreter, xdg-open on PATH) record every start, so a
// started child shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/dispatcher.hpp"
#include "platform/spawn.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::TempRoot;
using test::write_text;

const std::string kNul(1, '\0');


// An executable script that appends one line, its name and arguments, to `marker`.
void write_recorder(const fs::path& at, const fs::path& marker) {
  fs::create_directories(at.parent_path());
  write_text(at, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" + marker.string() + "'\n");
  ::chmod(at.c_str(), 0755);
}

std::string text_or_empty(const fs::path& p) { return fs::exists(p) ? read_text(p) : std::string(); }

// Waits (bounded) until `p` holds `needle`; for children started and forgotten.
bool eventually_holds(const fs::path& p, const std::string& needle) {
  for (int i = 0; i < 3000; ++i) {
    if (text_or_empty(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One text argument of a command that reaches a child: the command, a payload
// every check before the child accepts, and the key to cut.
struct ChildArg {
  std::string command;
  json payload;
  std::string key;
};

std::vector<ChildArg> child_args(const std::string& venv) {
  auto with_venv = [&](json p) {
    p["venvDir"] = venv;
    return p;
  };
  auto ws = [&](json p) {
    p["venvDir"] = venv;
    p["workspaceId"] = "w";
    return p;
  };
  const json models = {{"apiType", "openai"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"providerSlug", "p"},
                       {"apiKey", "sk-1"}};
  const json feishu = {{"appId", "id"}, {"appSecret", "secret"}, {"domain", "feishu"}};
  const json qq = {{"appId", "id"}, {"appSecret", "secret"}};
  const json pip = {{"packageSpec", "brivok"}, {"indexUrl", "http://127.0.0.1:9/simple"}};
  return {
      {"open_external_url", {{"url", "https://a.test/x"}}, "url"},
      {"pip_install", with_venv(pip), "packageSpec"},
      {"pip_install", with_venv(pip), "indexUrl"},
      {"pip_uninstall", with_venv({{"packageName", "brivok"}}), "packageName"},
      {"brivok_list_models", with_venv(models), "apiType"},
      {"brivok_list_models", with_venv(models), "baseUrl"},
      {"brivok_list_models", with_venv(models), "providerSlug"},
      {"brivok_list_models", with_venv(models), "apiKey"},  // handed as an environment value
      {"brivok_install_skill", ws({{"url", "https://a.test/s.zip"}}), "url"},
      {"brivok_uninstall_skill", ws({{"skillName", "s"}}), "skillName"},
      {"brivok_get_skill_config", ws({{"skillName", "s"}}), "skillName"},
      {"brivok_health_check_endpoint", ws({{"endpointName", "e"}}), "endpointName"},
      {"brivok_health_check_im", ws({{"channel", "c"}}), "channel"},
      {"brivok_feishu_validate", with_venv(feishu), "appId"},
      {"brivok_feishu_validate", with_venv(feishu), "appSecret"},
      {"brivok_feishu_validate", with_venv(feishu), "domain"},
      {"brivok_feishu_onboard_start", with_venv({{"domain", "feishu"}}), "domain"},
      {"brivok_feishu_onboard_poll", with_venv({{"domain", "feishu"}, {"deviceCode", "d"}}), "domain"},
      {"brivok_feishu_onboard_poll", with_venv({{"domain", "feishu"}, {"deviceCode", "d"}}), "deviceCode"},
      {"brivok_qqbot_validate", with_venv(qq), "appId"},
      {"brivok_qqbot_validate", with_venv(qq), "appSecret"},
      {"brivok_qqbot_onboard_poll", with_venv({{"sessionId", "s"}}), "sessionId"},
      {"brivok_qqbot_onboard_poll_and_create", with_venv({{"sessionId", "s"}}), "sessionId"},
      {"brivok_wecom_onboard_poll", with_venv({{"scode", "s"}}), "scode"},
      {"brivok_wechat_onboard_poll", with_venv({{"qrcode", "q"}}), "qrcode"},
  };
}

class ChildDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.root() / "workspaces" / "w");
    write_recorder(venv() / "bin" / "python", marker());
    write_recorder(bin() / "xdg-open", marker());
  }
  fs::path sandbox() const { return root_.root().parent_path(); }
  fs::path venv() const { return sandbox() / "venv"; }
  fs::path bin() const { return sandbox() / "bin"; }
  fs::path marker() const { return sandbox() / "started.log"; }

  TempRoot root_;
  ScopedEnv path_{"PATH", (sandbox() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(ChildDoor, EveryTextArgumentReachingAChildRefusesANul) {
  const auto rows = child_args(venv().string());
  for (const auto& row : rows) {
    // The valid text, then a NUL and what the child would never see.
    json payload = row.payload;
    const std::string cut = row.payload[row.key].get<std::string>() + kNul + "--evil";
    payload[row.key] = cut;
    auto r = test::invoke(row.command, payload, nullptr, 60);
    EXPECT_FALSE(r.ok) << row.command << " " << row.key << ": " << r.value;
    if (r.ok || !r.value.is_string()) continue;
    EXPECT_EQ(r.value.get<std::string>(), "invalid args `" + row.key + "` for command `" + row.command +
                                              "`: invalid value: string " + to_compact(json(cut)) +
                                              ", expected a text without NUL")
        << row.command << " " << row.key;
  }

  // The stand-ins record a start: one call with valid texts through each
  // shows it, and the refused calls left no line.
  auto ok = test::invoke("brivok_qqbot_onboard_poll", {{"venvDir", venv().string()}, {"sessionId", "control"}});
  EXPECT_TRUE(ok.ok) << ok.value;
  ok = test::invoke("open_external_url", {{"url", "https://a.test/control"}});
  EXPECT_TRUE(ok.ok) << ok.value;
  ASSERT_TRUE(eventually_holds(marker(), "https://a.test/control")) << text_or_empty(marker());
  const std::string started = text_or_empty(marker());
  EXPECT_NE(started.find("--session-id control"), std::string::npos) << started;
  EXPECT_EQ(started.find("--evil"), std::string::npos) << "a child started with a cut text:\n" << started;
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 2) << started;
}

// Every text argument the table declares as reaching a child is walked
// above, and none of them is a plain text any more.
TEST_F(ChildDoor, TheTableDeclaresEachChildText) {
  const auto rows = child_args(venv().string());
  size_t declared = 0;
  for (const auto& spec : command_table()) {
    for (const auto& a : spec.args) {
      if (a.kind != ArgKind::ChildText && a.kind != ArgKind::OptChildText) continue;
      ++declared;
      bool walked = std::any_of(rows.begin(), rows.end(),
                                [&](const ChildArg& r) { return r.command == spec.name && r.key == a.key; });
      EXPECT_TRUE(walked) << spec.name << " " << a.key;
    }
  }
  EXPECT_EQ(declared, rows.size());
}

// The door itself, below the commands: each place a NUL can hide in a child's
// command line, environment or working folder; nothing starts.
TEST_F(ChildDoor, SpawnRefusesANulAnywhereBeforeStarting) {
  const std::string recorder = (venv() / "bin" / "python").string();
  struct Case {
    const char* what;
    platform::SpawnOptions opts;
  };
  auto base = [&] {
    platform::SpawnOptions o;
    o.argv = {recorder, "first"};
    o.env = std::map<std::string, std::string>{{"LANG", "C.UTF-8"}};
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"argument", base()});
  cases.back().opts.argv.push_back("ok" + kNul + "--evil");
  cases.push_back({"program", base()});
  cases.back().opts.argv[0] = recorder + kNul + "x";
  cases.push_back({"environment value", base()});
  (*cases.back().opts.env)["SETUPCENTER_API_KEY"] = "sk" + kNul + "--evil";
  cases.push_back({"environment name", base()});
  (*cases.back().opts.env)["KEY" + kNul + "X"] = "v";
  cases.push_back({"environment name with =", base()});
  (*cases.back().opts.env)["LANG=C PATH"] = "/tmp";
  cases.push_back({"working folder", base()});
  cases.back().opts.cwd = sandbox().string() + kNul + "/x";

  for (const auto& c : cases) {
    auto pid = platform::spawn(c.opts);
    if (pid.ok()) ::waitpid(*pid, nullptr, 0);
    ASSERT_FALSE(pid.ok()) << c.what;
    EXPECT_EQ(pid.error().rfind("invalid argument for a child process: invalid value: string ", 0), 0u)
        << c.what << ": " << pid.error();
    auto run = platform::run_capture(c.opts);
    EXPECT_FALSE(run.ok()) << c.what;
    EXPECT_FALSE(platform::spawn_and_forget(c.opts).ok()) << c.what;
  }
  // The same command without the NUL runs and records.
  auto run = platform::run_capture(base());
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  const std::string started = text_or_empty(marker());
  EXPECT_EQ(started, recorder + " first\n");
}

}  // namespace
}  // namespace brivok
