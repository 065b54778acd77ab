// Adapters of the Python environment, package and bridge commands.
#include <memory>

#include "commands/dispatcher.hpp"
#include "python/bridge.hpp"
#include "python/detection.hpp"
#include "python/diagnosis.hpp"
#include "python/runtime.hpp"
#include "python/venv_pip.hpp"
#include "python/versions.hpp"

namespace brivok {
namespace {

using python::add_optional_flag;
using python::run_python_module;

// An ok result becomes a text reply, and a failed one becomes an error reply carrying its message.
Reply text_reply(const Result<std::string>& r) { return r.ok() ? Reply::text(*r) : Reply::error(r.error()); }

// ---- synchronous ----------------------------------------------------------

const bool reg_detect = bind_sync("detect_python", [](const Args&, const Context&) {
  // The detection result is sent as its JSON conversion, not as text.
  return Reply::value(json(python::detect_python()));
});

const bool reg_check_pip = bind_sync("check_python_for_pip", [](const Args&, const Context&) {
  return text_reply(python::check_python_for_pip());
});

const bool reg_diag = bind_sync("diagnose_python_env", [](const Args& a, const Context&) {
  // venvDir is decoded as a path, so a bad value is an argument error before any diagnosis runs.
  std::string venv = a.path("venvDir");
  return Reply::value(json(python::diagnose_python_env(venv)));
});

const bool reg_diag_export = bind_sync("export_python_diagnostic_report", [](const Args& a, const Context&) {
  std::string venv = a.path("venvDir");
  return text_reply(python::export_python_diagnostic_report(venv));
});

// ---- blocking pool ----------------------------------------------------------

const bool reg_create_venv = bind_pool("create_venv", [](const Args& a, const Context&) -> BlockingBody {
  auto python_command = a.text_list("pythonCommand");  // decoded, not used: the shipped runtime makes the venv
  // Arguments are decoded on the calling side; the pool body captures only plain values by copy,
  // because Args does not travel with it.
  std::string venv = a.path("venvDir");
  return [venv] { return text_reply(python::create_venv(venv)); };
});

const bool reg_bundled = bind_pool("install_bundled_python", [](const Args& a, const Context&) -> BlockingBody {
  auto series = a.opt_text("pythonSeries");
  auto log_path = a.opt_path("logPath");
  return [] {
    // The body ignores the request's arguments, and a successful install answers with the JSON
    // form of its result.
    auto r = python::install_bundled_python();
    return r.ok() ? Reply::value(json(*r)) : Reply::error(r.error());
  };
});

const bool reg_pip_install = bind_pool("pip_install", [](const Args& a, const Context& c) -> BlockingBody {
  // The app handle is copied into the body so it stays alive while pip runs; it may be null.
  std::shared_ptr<AppHandle> app = c.call.app;
  std::string venv = a.path("venvDir");
  std::string spec = a.child_text("packageSpec");
  auto index = a.opt_child_text("indexUrl");
  return [app, venv, spec, index] {
    // Each install event is sent to the page as compact JSON under "pip_install_event"; with no
    // app the events are dropped.
    auto emit = [app](const PipInstallEvent& e) {
      if (!app) return;
      // The catch keeps an emitting failure from ending the pip run or its reply.
      try {
        app->emit("pip_install_event", to_compact(json(e)));
      } catch (...) {
        // A failed emit is ignored.
      }
    };
    return text_reply(python::pip_install(venv, spec, index, emit));
  };
});

const bool reg_pip_uninstall = bind_pool("pip_uninstall", [](const Args& a, const Context&) -> BlockingBody {
  std::string venv = a.path("venvDir");
  // The package name is decoded with child_text, not as a path.
  std::string name = a.child_text("packageName");
  return [venv, name] { return text_reply(python::pip_uninstall(venv, name)); };
});

const bool reg_pypi = bind_pool("fetch_pypi_versions", [](const Args& a, const Context&) -> BlockingBody {
  // The package name is plain text; indexUrl is passed on only when given.
  std::string package = a.text("package");
  auto index = a.opt_text("indexUrl");
  return [package, index] { return text_reply(python::fetch_pypi_versions(package, index)); };
});

const bool reg_version = bind_pool("brivok_version", [](const Args& a, const Context&) -> BlockingBody {
  // Reports the version as seen through the given venvDir.
  std::string venv = a.path("venvDir");
  return [venv] { return text_reply(python::brivok_version(venv)); };
});

// ---- bridge commands --------------------------------------------------------

// A bridge command: the subcommand, its fixed arguments, an optional
// workspace whose folder goes first, and extra environment pairs.
struct BridgeCall {
  std::string venv;
  std::vector<std::string> args;
  // Resolved on the pool thread by workspace_args, not when the request is decoded.
  std::optional<std::string> workspace_id;
  std::vector<std::string> tail;  // after "--workspace-dir <folder>"
  // Extra environment pairs for the bridge process, such as the API key of list-models.
  python::EnvPairs env;
};

// The call is moved into the body. When it runs, the final argument list is args, then the
// workspace arguments, then tail. For install-skill this is {"install-skill", "--workspace-dir",
// folder, "--url", url}.
BlockingBody bridge_body(BridgeCall call) {
  return [call = std::move(call)] {
    // Copied because the captured call is const inside the lambda.
    std::vector<std::string> args = call.args;
    if (call.workspace_id) {
      auto ws = python::workspace_args(*call.workspace_id);
      // When the workspace cannot be resolved, Python is never started and the page gets that
      // error.
      if (!ws.ok()) return Reply::error(ws.error());
      args.insert(args.end(), ws->begin(), ws->end());
    }
    args.insert(args.end(), call.tail.begin(), call.tail.end());
    // The module runs with the venv's interpreter, and its text output becomes the reply.
    return text_reply(run_python_module(call.venv, python::kBridgeModule, args, call.env));
  };
}

// Commands without arguments besides venvDir.
#define BRIDGE_PLAIN(reg, name, sub)                                             \
  const bool reg = bind_pool(name, [](const Args& a, const Context&) {           \
    BridgeCall c;                                                                \
    c.venv = a.path("venvDir");                                                  \
    c.args = {sub};                                                              \
    return bridge_body(std::move(c));                                            \
  });

// Each line registers a pool command that runs the bridge with only its subcommand, so
// "brivok_list_providers" runs {"list-providers"}.
BRIDGE_PLAIN(reg_list_providers, "brivok_list_providers", "list-providers")
BRIDGE_PLAIN(reg_list_marketplace, "brivok_list_marketplace", "list-marketplace")
BRIDGE_PLAIN(reg_qq_start, "brivok_qqbot_onboard_start", "qqbot-onboard-start")
BRIDGE_PLAIN(reg_qq_create, "brivok_qqbot_onboard_create", "qqbot-onboard-create")
BRIDGE_PLAIN(reg_wecom_start, "brivok_wecom_onboard_start", "wecom-onboard-start")
BRIDGE_PLAIN(reg_wechat_start, "brivok_wechat_onboard_start", "wechat-onboard-start")
#undef BRIDGE_PLAIN

// Commands with one required text flag besides venvDir.
#define BRIDGE_ONE(reg, name, sub, key, flag)                                    \
  const bool reg = bind_pool(name, [](const Args& a, const Context&) {           \
    BridgeCall c;                                                                \
    c.venv = a.path("venvDir");                                                  \
    c.args = {sub, flag, a.child_text(key)};                                           \
    return bridge_body(std::move(c));                                            \
  });

BRIDGE_ONE(reg_qq_poll, "brivok_qqbot_onboard_poll", "qqbot-onboard-poll", "sessionId", "--session-id")
BRIDGE_ONE(reg_qq_poll_create, "brivok_qqbot_onboard_poll_and_create", "qqbot-onboard-poll-and-create", "sessionId",
           "--session-id")
BRIDGE_ONE(reg_wecom_poll, "brivok_wecom_onboard_poll", "wecom-onboard-poll", "scode", "--scode")
BRIDGE_ONE(reg_wechat_poll, "brivok_wechat_onboard_poll", "wechat-onboard-poll", "qrcode", "--qrcode")
#undef BRIDGE_ONE

const bool reg_list_models = bind_pool("brivok_list_models", [](const Args& a, const Context&) {
  BridgeCall c;
  c.venv = a.path("venvDir");
  std::string api_type = a.child_text("apiType");
  std::string base_url = a.child_text("baseUrl");
  auto slug = a.opt_child_text("providerSlug");
  std::string api_key = a.child_text("apiKey");
  c.args = {"list-models", "--api-type", api_type, "--base-url", base_url};
  // "--provider-slug <slug>" is appended only when providerSlug was given.
  add_optional_flag(c.args, "--provider-slug", slug);
  c.env = {{"SETUPCENTER_API_KEY", api_key}};  // never on the command line
  return bridge_body(std::move(c));
});

// Workspace commands: "--workspace-dir <folder>" right after the subcommand.
BridgeCall workspace_call(const Args& a, const char* sub) {
  BridgeCall c;
  c.venv = a.path("venvDir");
  // workspaceId is decoded with the path rules, then turned into its folder later by bridge_body.
  c.workspace_id = a.path("workspaceId");
  // Only the subcommand goes here; callers put their own flags in tail so they land after the
  // workspace folder.
  c.args = {sub};
  return c;
}

const bool reg_list_skills = bind_pool("brivok_list_skills", [](const Args& a, const Context&) {
  return bridge_body(workspace_call(a, "list-skills"));
});

const bool reg_install_skill = bind_pool("brivok_install_skill", [](const Args& a, const Context&) {
  BridgeCall c = workspace_call(a, "install-skill");
  // The skill URL follows the workspace folder.
  c.tail = {"--url", a.child_text("url")};
  return bridge_body(std::move(c));
});

const bool reg_uninstall_skill = bind_pool("brivok_uninstall_skill", [](const Args& a, const Context&) {
  BridgeCall c = workspace_call(a, "uninstall-skill");
  // The skill is named after the workspace folder.
  c.tail = {"--skill-name", a.child_text("skillName")};
  return bridge_body(std::move(c));
});

const bool reg_skill_config = bind_pool("brivok_get_skill_config", [](const Args& a, const Context&) {
  BridgeCall c = workspace_call(a, "get-skill-config");
  // Same argument shape as uninstall-skill, under a different subcommand.
  c.tail = {"--skill-name", a.child_text("skillName")};
  return bridge_body(std::move(c));
});

const bool reg_health_im = bind_pool("brivok_health_check_im", [](const Args& a, const Context&) {
  BridgeCall c = workspace_call(a, "health-check-im");
  // "--channel" is added only when the page names a channel; otherwise every channel is checked as
  // the bridge decides.
  add_optional_flag(c.tail, "--channel", a.opt_child_text("channel"));
  return bridge_body(std::move(c));
});

const bool reg_health_endpoint = bind_pool("brivok_health_check_endpoint", [](const Args& a, const Context&) {
  BridgeCall c = workspace_call(a, "health-check-endpoint");
  // "--endpoint-name" is appended only when endpointName was given.
  add_optional_flag(c.tail, "--endpoint-name", a.opt_child_text("endpointName"));
  return bridge_body(std::move(c));
});

const bool reg_channel_deps = bind_pool("brivok_ensure_channel_deps", [](const Args& a, const Context&) {
  // Runs with the workspace folder and no further flags.
  return bridge_body(workspace_call(a, "ensure-channel-deps"));
});

// Feishu: an absent domain is "feishu"; a given one (even empty) is passed.
const bool reg_feishu_validate = bind_pool("brivok_feishu_validate", [](const Args& a, const Context&) {
  BridgeCall c;
  c.venv = a.path("venvDir");
  std::string app_id = a.child_text("appId");
  std::string app_secret = a.child_text("appSecret");
  std::string domain = a.opt_child_text("domain").value_or("feishu");
  // The secret goes on the bridge's command line: that is the module's interface.
  c.args = {"feishu-validate", "--app-id", app_id, "--app-secret", app_secret, "--domain", domain};
  return bridge_body(std::move(c));
});

const bool reg_feishu_start = bind_pool("brivok_feishu_onboard_start", [](const Args& a, const Context&) {
  BridgeCall c;
  c.venv = a.path("venvDir");
  // An absent domain defaults to "feishu", as in the other Feishu commands.
  c.args = {"feishu-onboard-start", "--domain", a.opt_child_text("domain").value_or("feishu")};
  return bridge_body(std::move(c));
});

const bool reg_feishu_poll = bind_pool("brivok_feishu_onboard_poll", [](const Args& a, const Context&) {
  BridgeCall c;
  c.venv = a.path("venvDir");
  std::string domain = a.opt_child_text("domain").value_or("feishu");
  std::string device_code = a.child_text("deviceCode");
  // The device code comes from the response of the earlier onboard-start.
  c.args = {"feishu-onboard-poll", "--domain", domain, "--device-code", device_code};
  return bridge_body(std::move(c));
});

const bool reg_qq_validate = bind_pool("brivok_qqbot_validate", [](const Args& a, const Context&) {
  BridgeCall c;
  c.venv = a.path("venvDir");
  std::string app_id = a.child_text("appId");
  std::string app_secret = a.child_text("appSecret");
  // As with feishu-validate, the secret is a command-line argument rather than an environment
  // pair.
  c.args = {"qqbot-validate", "--app-id", app_id, "--app-secret", app_secret};
  return bridge_body(std::move(c));
});

}  // namespace
}  // namespace brivok
