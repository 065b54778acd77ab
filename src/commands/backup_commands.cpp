// Adapters of the workspace backup and diagnostic bundle commands.
#include "commands/dispatcher.hpp"
#include "data/backup.hpp"
#include "data/diagnostic_bundle.hpp"

namespace brivok {
namespace {

// The five decodes follow the table entry; decoding a key that is not in it, or decoding one as
// another kind, is a std::logic_error. A new argument must therefore be added both here and in
// kTable.
const bool reg_export_workspace_backup = bind_sync("export_workspace_backup", [](const Args& a, const Context&) {
  auto id = a.path("workspaceId");
  auto out = a.path("outputDir");
  auto userdata = a.boolean("includeUserdata");
  auto media = a.boolean("includeMedia");
  auto port = a.u16("apiPort");
  return Reply::from(export_workspace_backup(id, out, userdata, media, port));
});

const bool reg_import_workspace_backup = bind_sync("import_workspace_backup", [](const Args& a, const Context&) {
  auto id = a.path("workspaceId");
  auto zip = a.path("zipPath");
  auto port = a.u16("apiPort");
  return Reply::from(import_workspace_backup(id, zip, port));
});

const bool reg_export_diagnostic_bundle = bind_sync("export_diagnostic_bundle", [](const Args& a, const Context&) {
  auto id = a.path("workspaceId");
  auto info = a.opt_text("systemInfoJson");
  auto dest = a.opt_path("destPath");
  auto r = export_diagnostic_bundle(id, info, dest);
  // The value goes out as a JSON string through Reply::text, and the error text becomes the
  // rejection unchanged.
  return r.ok() ? Reply::text(r.value()) : Reply::error(r.error());
});

}  // namespace
}  // namespace brivok
