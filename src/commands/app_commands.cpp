// Adapters of the application's switches and flags, the current workspace id
// and the platform and data-root information.
#include "backend/launch.hpp"
#include "commands/dispatcher.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"
#include "data/state.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

// Reads the state, sets one switch and writes the whole record back. A file
// that exists but cannot be read is never replaced.
template <class Set>
Status set_switch(Set set) {
  auto lock = lock_state_file();  // another instance may write it too
  if (!lock.ok()) return err(lock.error());
  // Both the read and the write use lock->root, so the record goes back to the root it came from
  // while the lock is held.
  auto state = read_app_state_for_update(lock->root);
  if (!state.ok()) return err(state.error());
  set(state.value());
  return write_app_state(state.value(), lock->root);
}

PlatformInfo platform_info() {
  fs::path home = home_folder();
  PlatformInfo info;
  // The os and arch are fixed strings, not read from the machine.
  info.os = "linux";
  info.arch = "x86_64";
  info.homeDir = platform::path_text(home);
  // Always home/.brivok, even when a custom root is in use; root_dir_info reports the root that is
  // actually in use.
  info.brivokRootDir = platform::path_text(home / ".brivok");
  return info;
}

RootDirInfo root_dir_info() {
  RootDirInfo info;
  info.defaultRoot = platform::path_text(default_root_dir());
  info.currentRoot = platform::path_text(resolve_root_dir());
  // The configured custom root as read_root_config returns it, kept apart from the resolved
  // currentRoot.
  info.customRoot = read_root_config();
  return info;
}

// Each bind_sync call runs during static initialisation, and the const bool only holds its result.
// A first run is a state with no workspaces; this read takes no lock.
const bool reg_is_first_run = bind_sync("is_first_run", [](const Args&, const Context&) {
  return Reply::value(json(read_app_state().workspaces.empty()));
});

const bool reg_get_auto_update = bind_sync("get_auto_update", [](const Args&, const Context&) {
  // Auto-update counts as on while the state has never set it.
  return Reply::value(json(read_app_state().autoUpdate.value_or(true)));
});

const bool reg_set_auto_update = bind_sync("set_auto_update", [](const Args& a, const Context&) {
  // A missing or non-boolean "enabled" throws ArgError before the state file is locked or read.
  bool enabled = a.boolean("enabled");
  return Reply::from(set_switch([&](AppStateFile& s) { s.autoUpdate = enabled; }));
});

const bool reg_get_auto_start_backend = bind_sync("get_auto_start_backend", [](const Args&, const Context&) {
  // Auto-start of the backend counts as off while unset, the opposite default to auto-update.
  return Reply::value(json(read_app_state().autoStartBackend.value_or(false)));
});

const bool reg_set_auto_start_backend = bind_sync("set_auto_start_backend", [](const Args& a, const Context&) {
  bool enabled = a.boolean("enabled");
  return Reply::from(set_switch([&](AppStateFile& s) { s.autoStartBackend = enabled; }));
});

const bool reg_is_backend_auto_starting = bind_sync("is_backend_auto_starting", [](const Args&, const Context&) {
  return Reply::value(json(BACKEND_AUTO_STARTING.load()));
});

const bool reg_get_current_workspace_id = bind_sync("get_current_workspace_id", [](const Args&, const Context&) {
  auto id = read_app_state().currentWorkspaceId;
  // No current workspace answers null, not an empty text.
  return id ? Reply::text(*id) : Reply::null();
});

const bool reg_get_platform_info = bind_sync("get_platform_info", [](const Args&, const Context&) {
  return Reply::value(json(platform_info()));
});

const bool reg_get_root_dir_info = bind_sync("get_root_dir_info", [](const Args&, const Context&) {
  return Reply::value(json(root_dir_info()));
});

}  // namespace

}  // namespace brivok
