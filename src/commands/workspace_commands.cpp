// Adapters of the workspace, log, opener and maintenance commands.
#include "commands/dispatcher.hpp"
#include "data/records.hpp"
#include "data/workspace.hpp"

namespace brivok {
namespace {

const bool reg_list_workspaces = bind_sync("list_workspaces", [](const Args&, const Context&) {
  return Reply::from(list_workspaces());
});

const bool reg_create_workspace = bind_sync("create_workspace", [](const Args& a, const Context&) {
  auto id = a.text("id");
  auto name = a.text("name");
  auto set_current = a.boolean("setCurrent");
  return Reply::from(create_workspace(id, name, set_current));
});

const bool reg_set_current_workspace = bind_sync("set_current_workspace", [](const Args& a, const Context&) {
  return Reply::from(set_current_workspace(a.text("id")));
});

const bool reg_workspace_read_file = bind_sync("workspace_read_file", [](const Args& a, const Context&) {
  auto id = a.text("workspaceId");
  auto rel = a.text("relativePath");
  auto r = workspace_read_file(id, rel);
  return r.ok() ? Reply::text(r.value()) : Reply::error(r.error());
});

const bool reg_workspace_write_file = bind_sync("workspace_write_file", [](const Args& a, const Context&) {
  auto id = a.text("workspaceId");
  auto rel = a.text("relativePath");
  auto content = a.text("content");
  return Reply::from(workspace_write_file(id, rel, content));
});

const bool reg_workspace_update_env = bind_sync("workspace_update_env", [](const Args& a, const Context&) {
  auto id = a.text("workspaceId");
  auto entries = a.env_entries("entries");
  return Reply::from(workspace_update_env(id, entries));
});

}  // namespace
}  // namespace brivok
