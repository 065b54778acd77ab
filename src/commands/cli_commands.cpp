// Adapters of the command-line shim commands.
#include "commands/dispatcher.hpp"
#include "data/cli.hpp"
#include "data/state.hpp"

namespace brivok {
namespace {

// cli.json lies in the data root: both writers hold the root's lock, as the
// workspace writers do, so during a move they wait and write the root in use.
const bool reg_register_cli = bind_sync("register_cli", [](const Args& a, const Context&) {
  auto commands = a.text_list("commands");
  auto add_to_path = a.boolean("addToPath");
  auto lock = lock_state_file();
  if (!lock.ok()) return Reply::error(lock.error());
  auto r = register_cli(commands, add_to_path);
  return r.ok() ? Reply::text(r.value()) : Reply::error(r.error());
});

const bool reg_unregister_cli = bind_sync("unregister_cli", [](const Args&, const Context&) {
  auto lock = lock_state_file();
  if (!lock.ok()) return Reply::error(lock.error());
  auto r = unregister_cli();
  return r.ok() ? Reply::text(r.value()) : Reply::error(r.error());
});

const bool reg_get_cli_status = bind_sync("get_cli_status", [](const Args&, const Context&) {
  return Reply::value(json(get_cli_status()));
});

}  // namespace
}  // namespace brivok
