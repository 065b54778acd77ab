// Argument kinds through the real dispatcher: each call below has one bad
// argument (or a bad one before a worse one) and must be rejected for that
// key before any body runs. Every command of the table has a body.
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace brivok {
namespace {

struct RejectCase {
  const char* name;
  const char* command;
  const char* args;  // JSON
  const char* key;   // the key the rejection must name
};

// GoogleTest uses this to print a failing parameter as its command and args instead of raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.command << " " << c.args; }

TEST(DispatchTable, EveryCommandHasABody) {
  // The command count is pinned here, so adding or removing a command also means updating this
  // number.
  ASSERT_EQ(command_table().size(), 83u);
  for (const auto& spec : command_table()) EXPECT_TRUE(find_binding(spec.name)) << spec.name << " has no body";
}

class DispatchRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DispatchRejects, NamesTheFirstBadKey) {
  const auto& c = GetParam();
  // Confirms the command has a body, so a rejection can only come from the argument check and not
  // from a missing command.
  ASSERT_TRUE(find_binding(c.command)) << c.command << " has no body";
  test::TempRoot root;
  auto r = test::invoke(c.command, json::parse(c.args), nullptr, 30);
  ASSERT_FALSE(r.ok) << r.value.dump();
  std::string text = r.value.get<std::string>();
  // rfind at position 0 checks that the error begins with the rejected key and the command name.
  EXPECT_EQ(text.rfind(std::string("invalid args `") + c.key + "` for command `" + c.command + "`", 0), 0u) << text;
}

// Each case name becomes the test's name suffix through the final lambda. In
// create_workspace_two_bad both id and setCurrent are wrong, and id must be the one reported. For
// apiPort, a missing key, null and 65536 are all rejected. For tailBytes and timeoutSecs, -1 and
// 1.5 are rejected.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, DispatchRejects,
    ::testing::Values(
        RejectCase{"set_auto_update_string", "set_auto_update", R"({"enabled":"true"})", "enabled"},
        RejectCase{"create_workspace_no_set_current", "create_workspace", R"({"id":"a","name":"A"})", "setCurrent"},
        RejectCase{"create_workspace_two_bad", "create_workspace", R"({"id":5,"setCurrent":"x","name":"A"})", "id"},
        RejectCase{"env_backup_dest_number", "export_env_backup", R"({"workspaceId":"w","destPath":5})", "destPath"},
        RejectCase{"backup_no_port", "export_workspace_backup",
                   R"({"workspaceId":"w","outputDir":"/nonexistent","includeUserdata":true,"includeMedia":false})", "apiPort"},
        RejectCase{"backup_port_null", "export_workspace_backup",
                   R"({"workspaceId":"w","outputDir":"/nonexistent","includeUserdata":true,"includeMedia":false,"apiPort":null})",
                   "apiPort"},
        RejectCase{"backup_port_over", "export_workspace_backup",
                   R"({"workspaceId":"w","outputDir":"/nonexistent","includeUserdata":true,"includeMedia":false,"apiPort":65536})",
                   "apiPort"},
        RejectCase{"import_no_port", "import_workspace_backup", R"({"workspaceId":"w","zipPath":"/nonexistent.zip"})", "apiPort"},
        RejectCase{"service_log_negative", "brivok_service_log", R"({"workspaceId":"w","tailBytes":-1})", "tailBytes"},
        RejectCase{"service_log_fraction", "brivok_service_log", R"({"workspaceId":"w","tailBytes":1.5})", "tailBytes"},
        RejectCase{"custom_root_no_migrate", "set_custom_root_dir", R"({"path":null})", "migrate"},
        RejectCase{"cleanup_no_runtime", "cleanup_old_environment", R"({"cleanVenv":false})", "cleanRuntime"},
        RejectCase{"register_cli_string", "register_cli", R"({"commands":"x","addToPath":false})", "commands"},
        RejectCase{"frontend_log_number_item", "append_frontend_log", R"({"lines":["a",1]})", "lines"},
        RejectCase{"tray_status_missing", "set_tray_backend_status", R"({})", "status"},
        RejectCase{"autostart_missing", "autostart_set_enabled", R"({})", "enabled"},
        RejectCase{"preflight_payload_array", "preflight_migrate_root", R"(["/x"])", "targetPath"},
        RejectCase{"list_models_no_api_key", "brivok_list_models",
                   R"({"venvDir":"/nonexistent","apiType":"openai","baseUrl":"http://127.0.0.1:1","providerSlug":null})", "apiKey"},
        RejectCase{"onboard_poll_venv_number", "brivok_feishu_onboard_poll", R"({"venvDir":5})", "venvDir"},
        RejectCase{"proxy_headers_array", "http_proxy_request", R"({"url":"http://127.0.0.1:1/","headers":[]})", "headers"},
        RejectCase{"proxy_timeout_negative", "http_proxy_request", R"({"url":"http://127.0.0.1:1/","timeoutSecs":-1})",
                   "timeoutSecs"},
        RejectCase{"proxy_timeout_fraction", "http_proxy_request", R"({"url":"http://127.0.0.1:1/","timeoutSecs":1.5})",
                   "timeoutSecs"},
        RejectCase{"create_venv_command_string", "create_venv", R"({"pythonCommand":"python3","venvDir":"/nonexistent"})",
                   "pythonCommand"},
        RejectCase{"pip_install_no_venv", "pip_install", R"({"packageSpec":"x"})", "venvDir"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivok
