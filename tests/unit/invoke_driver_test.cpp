// The invoke driver as a separate program against a temporary data root.
#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

// Runs the invoke tool from BRIVOK_BINARY_DIR as a child process, passing the command name and its
// JSON arguments as two separate argv entries. Only BRIVOK_ROOT and HOME are changed from the
// current environment, so the tool reads and writes only under the temporary root. A failed spawn
// is recorded as a test failure and an empty RunOutput is returned, so the caller's comparisons
// still run.
platform::RunOutput run_invoke(const test::TempRoot& root, const std::string& name, const std::string& args) {
  platform::SpawnOptions o;
  o.argv = {std::string(BRIVOK_BINARY_DIR) + "/tests/tools/invoke", name, args};
  auto env = platform::environment_map();
  env["BRIVOK_ROOT"] = root.root().string();
  env["HOME"] = root.home().string();
  o.env = env;
  auto r = platform::run_capture(o);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : platform::RunOutput{};
}

// The steps run in order against one root. The set_auto_update in step two is what get_auto_update
// then reads back as false. A wrong-case command name, or an integer where a boolean is expected,
// gives an err object and exit status 1.
TEST(InvokeDriver, PrintsOneJsonLineAndExitStatus) {
  test::TempRoot root;
  struct {
    const char* name;
    const char* args;
    const char* out;
    int code;
  } steps[] = {
      {"is_first_run", "{}", "{\"ok\":true}\n", 0},
      {"set_auto_update", R"({"enabled":false})", "{\"ok\":null}\n", 0},
      {"get_auto_update", "{}", "{\"ok\":false}\n", 0},
      {"Is_first_run", "{}", "{\"err\":\"Command Is_first_run not found\"}\n", 1},
      {"set_auto_update", R"({"enabled":1})",
       "{\"err\":\"invalid args `enabled` for command `set_auto_update`: invalid type: integer `1`, expected a boolean\"}\n", 1},
  };
  for (const auto& s : steps) {
    auto out = run_invoke(root, s.name, s.args);
    EXPECT_EQ(out.out, s.out) << s.name;
    EXPECT_EQ(out.exit_code, s.code) << s.name;
  }
  // The rejected set_auto_update with 1 left autoUpdate at the false written earlier, and every
  // other field keeps its default.
  EXPECT_EQ(test::read_text(root.root() / "state.json"),
            "{\n  \"configVersion\": 1,\n  \"currentWorkspaceId\": null,\n  \"workspaces\": [],\n"
            "  \"autoStartBackend\": null,\n  \"lastInstalledVersion\": null,\n  \"installMode\": null,\n"
            "  \"autoUpdate\": false\n}");
}

}  // namespace
}  // namespace brivok
