// Adapters of the workspace, log, opener and maintenance commands.
#include "backend/processes.hpp"
#include "commands/dispatcher.hpp"
#include "data/logs.hpp"
#include "data/maintenance.hpp"
#include "data/records.hpp"
#include "data/shell_open.hpp"
#include "data/workspace.hpp"

namespace brivok {
namespace {

// Each `reg_` bool exists only so that its bind_sync call runs when this file's namespace-scope
// variables are initialized, which binds the command name to its lambda; the bool itself is never
// read here.
const bool reg_list_workspaces = bind_sync("list_workspaces", [](const Args&, const Context&) {
  return Reply::from(list_workspaces());
});

// Arguments are read by the page's camelCase keys into locals, then passed in the order id, name,
// setCurrent.
const bool reg_create_workspace = bind_sync("create_workspace", [](const Args& a, const Context&) {
  auto id = a.text("id");
  auto name = a.text("name");
  auto set_current = a.boolean("setCurrent");
  return Reply::from(create_workspace(id, name, set_current));
});

const bool reg_set_current_workspace = bind_sync("set_current_workspace", [](const Args& a, const Context&) {
  return Reply::from(set_current_workspace(a.text("id")));
});

// The id and the relative path are read with `a.path`, where create_workspace reads its id with
// `a.text`.
const bool reg_workspace_read_file = bind_sync("workspace_read_file", [](const Args& a, const Context&) {
  auto id = a.path("workspaceId");
  auto rel = a.path("relativePath");
  auto r = workspace_read_file(id, rel);
  // This is the same ok/error split as text_reply, written out here because text_reply is only
  // declared further down.
  return r.ok() ? Reply::text(r.value()) : Reply::error(r.error());
});

const bool reg_workspace_write_file = bind_sync("workspace_write_file", [](const Args& a, const Context&) {
  auto id = a.path("workspaceId");
  auto rel = a.path("relativePath");
  auto content = a.text("content");
  return Reply::from(workspace_write_file(id, rel, content));
});

const bool reg_workspace_update_env = bind_sync("workspace_update_env", [](const Args& a, const Context&) {
  auto id = a.path("workspaceId");
  // The entries are read with `env_entries` and passed on as they are.
  auto entries = a.env_entries("entries");
  return Reply::from(workspace_update_env(id, entries));
});

// Turns a text result into a reply: the text on success, otherwise an error carrying its message.
Reply text_reply(const Result<std::string>& r) { return r.ok() ? Reply::text(r.value()) : Reply::error(r.error()); }

// ---- Logs and exports ---------------------------------------------------------

const bool reg_append_frontend_log = bind_sync("append_frontend_log", [](const Args& a, const Context&) {
  return Reply::from(append_frontend_log(a.text_list("lines")));
});

const bool reg_start_onboarding_log = bind_sync("start_onboarding_log", [](const Args& a, const Context&) {
  // The text result of start_onboarding_log goes back to the page through text_reply.
  return text_reply(start_onboarding_log(a.text("dateLabel")));
});

const bool reg_append_onboarding_log = bind_sync("append_onboarding_log", [](const Args& a, const Context&) {
  auto path = a.path("logPath");
  auto line = a.text("line");
  return Reply::from(append_onboarding_log(path, line));
});

const bool reg_append_onboarding_log_lines =
    bind_sync("append_onboarding_log_lines", [](const Args& a, const Context&) {
      // The log path is read with the path accessor and the line list with `text_list`, as in
      // append_frontend_log.
      auto path = a.path("logPath");
      auto lines = a.text_list("lines");
      return Reply::from(append_onboarding_log_lines(path, lines));
    });

const bool reg_save_log_export = bind_sync("save_log_export", [](const Args& a, const Context&) {
  // The file name is read with `a.path`, not `a.text`.
  auto filename = a.path("filename");
  auto content = a.text("content");
  return text_reply(save_log_export(filename, content));
});

const bool reg_export_env_backup = bind_sync("export_env_backup", [](const Args& a, const Context&) {
  auto id = a.path("workspaceId");
  // `destPath` is optional and goes to export_env_backup through `opt_path`.
  auto dest = a.opt_path("destPath");
  return text_reply(export_env_backup(id, dest));
});

// ---- Shell openers ------------------------------------------------------------

const bool reg_open_external_url = bind_sync("open_external_url", [](const Args& a, const Context&) {
  // Only this command reads its argument with `child_text`.
  return Reply::from(open_external_url(a.child_text("url")));
});

const bool reg_open_file_with_default = bind_sync("open_file_with_default", [](const Args& a, const Context&) {
  return Reply::from(open_file_with_default(a.path("path")));
});

const bool reg_show_item_in_folder = bind_sync("show_item_in_folder", [](const Args& a, const Context&) {
  return Reply::from(show_item_in_folder(a.path("path")));
});

// ---- Maintenance --------------------------------------------------------------

const bool reg_factory_reset = bind_sync("factory_reset", [](const Args&, const Context&) {
  // Decided before anything is stopped: a refused reset leaves the backends running.
  if (auto why = factory_reset_refusal()) return text_reply(err(*why));
  // Only the count of stopped processes is kept: the list returned by brivok_stop_all_processes is
  // dropped after `.size()`.
  const std::size_t stopped = brivok_stop_all_processes().size();
  return text_reply(factory_reset(stopped));
});

const bool reg_cleanup_old_environment = bind_sync("cleanup_old_environment", [](const Args& a, const Context&) {
  auto venv = a.boolean("cleanVenv");
  auto runtime = a.boolean("cleanRuntime");
  // Both flags are read before the call and passed in the order venv, runtime.
  return text_reply(cleanup_old_environment(venv, runtime));
});

const bool reg_check_environment = bind_sync("check_environment", [](const Args&, const Context&) {
  // The result is converted to json and sent as a value, not through Reply::from.
  return Reply::value(json(check_environment()));
});

}  // namespace
}  // namespace brivok
