// Adapters of the data-root relocation commands.
#include "commands/dispatcher.hpp"
#include "data/relocation.hpp"

namespace brivok {
namespace {

const bool reg_set_custom_root_dir = bind_sync("set_custom_root_dir", [](const Args& a, const Context&) {
  auto path = a.opt_typed_path("path");
  auto migrate = a.boolean("migrate");
  return Reply::from(set_custom_root_dir(path, migrate));
});

const bool reg_preflight_migrate_root = bind_sync("preflight_migrate_root", [](const Args& a, const Context&) {
  return Reply::from(preflight_migrate_root(a.typed_path("targetPath")));
});

}  // namespace
}  // namespace brivok
