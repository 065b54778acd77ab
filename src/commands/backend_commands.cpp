// Adapters of the backend service and process commands.
#include "backend/processes.hpp"
#include "backend/service.hpp"
#include "backend/startup.hpp"
#include "commands/dispatcher.hpp"

namespace brivok {

namespace {

// venvDir is decoded before workspaceId, in the table's order. A failure on venvDir throws
// ArgError and rejects the call before workspaceId is looked at. Both values pass the path check
// before the service is started.
const bool reg_start = bind_sync("brivok_service_start", [](const Args& a, const Context&) {
  auto venv_dir = a.path("venvDir");
  auto ws = a.path("workspaceId");
  return Reply::from(brivok_service_start(venv_dir, ws));
});

const bool reg_stop = bind_sync("brivok_service_stop", [](const Args& a, const Context&) {
  return Reply::from(brivok_service_stop(a.path("workspaceId")));
});

const bool reg_status = bind_sync("brivok_service_status", [](const Args& a, const Context&) {
  return Reply::from(brivok_service_status(a.path("workspaceId")));
});

const bool reg_log = bind_sync("brivok_service_log", [](const Args& a, const Context&) {
  auto ws = a.path("workspaceId");
  // tailBytes is declared OptU64 and may come back empty; the optional goes to brivok_service_log
  // as it is.
  auto tail = a.opt_u64("tailBytes");
  return Reply::from(brivok_service_log(ws, tail));
});

const bool reg_pid_alive = bind_sync("brivok_check_pid_alive", [](const Args& a, const Context&) {
  return Reply::from(brivok_check_pid_alive(a.path("workspaceId")));
});

// These results are wrapped with Reply::value, not Reply::from, so they are always serialized as
// values. An error answer can only come from serialization failing.
const bool reg_list = bind_sync("brivok_list_processes", [](const Args&, const Context&) {
  return Reply::value(json(brivok_list_processes()));
});

const bool reg_stop_all = bind_sync("brivok_stop_all_processes", [](const Args&, const Context&) {
  return Reply::value(json(brivok_stop_all_processes()));
});

// Only venvDir is decoded here, as a path, before the availability check.
const bool reg_availability = bind_sync("check_backend_availability", [](const Args& a, const Context&) {
  return Reply::value(json(check_backend_availability(a.path("venvDir"))));
});

}  // namespace

}  // namespace brivok
