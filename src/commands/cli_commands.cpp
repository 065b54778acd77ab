// Adapters of the command-line shim commands.
#include "commands/dispatcher.hpp"
#include "data/cli.hpp"

namespace brivok {
namespace {

const bool reg_register_cli = bind_sync("register_cli", [](const Args& a, const Context&) {
  auto commands = a.text_list("commands");
  auto add_to_path = a.boolean("addToPath");
  auto r = register_cli(commands, add_to_path);
  return r.ok() ? Reply::text(r.value()) : Reply::error(r.error());
});

const bool reg_unregister_cli = bind_sync("unregister_cli", [](const Args&, const Context&) {
  auto r = unregister_cli();
  return r.ok() ? Reply::text(r.value()) : Reply::error(r.error());
});

const bool reg_get_cli_status = bind_sync("get_cli_status", [](const Args&, const Context&) {
  return Reply::value(json(get_cli_status()));
});

}  // namespace
}  // namespace brivok
