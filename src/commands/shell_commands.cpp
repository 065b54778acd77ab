// Adapters of the shell's own commands: start at log-on, the tray status and
// local files as data URLs.
#include "commands/dispatcher.hpp"
#include "data/data_url.hpp"
#include "data/state.hpp"
#include "platform/autostart.hpp"

namespace brivok {

namespace {

const bool reg_autostart_is_enabled = bind_sync("autostart_is_enabled", [](const Args&, const Context&) {
  auto r = platform::program_autostart().is_enabled();
  if (!r.ok()) return Reply::error("autostart is_enabled failed: " + r.error());
  return Reply::value(json(*r));
});

const bool reg_autostart_set_enabled = bind_sync("autostart_set_enabled", [](const Args& a, const Context&) {
  bool enabled = a.boolean("enabled");
  auto entry = platform::program_autostart();
  Status st = enabled ? entry.enable() : entry.disable();
  if (!st.ok()) return Reply::error((enabled ? "autostart enable failed: " : "autostart disable failed: ") + st.error());
  // Recorded so that the launch steps re-create a lost entry; a failed write
  // still answers success.
  // A state.json that exists but cannot be read is left alone rather than
  // replaced by defaults.
  auto lock = lock_state_file();
  if (auto state = lock.ok() ? read_app_state_for_update(lock->root) : err(lock.error()); state.ok()) {
    state->autoStartBackend = enabled;
    (void)write_app_state(*state, lock->root);
  }
  return Reply::null();
});

const bool reg_set_tray_backend_status = bind_sync("set_tray_backend_status", [](const Args& a, const Context& c) {
  std::string status = a.text("status");
  if (auto* app = c.app()) app->set_tray_backend_status(status);
  return Reply::null();
});

const bool reg_read_file_base64 = bind_task("read_file_base64", [](const Args& a, const Context&) {
  std::string path = a.path("path");
  auto r = read_file_as_data_url(path);
  if (!r.ok()) return Reply::error(r.error());
  return Reply::text(*r);
});

}  // namespace

}  // namespace brivok
