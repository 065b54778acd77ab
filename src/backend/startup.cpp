/*
 * Handles three start-up jobs for the backend server. reconcile_backend_at_startup clears lock
 * files from the run folder, then walks the tracked backends: it drops records whose process is
 * judged not to be a backend, and it stops backends whose heartbeat is stale.
 * check_backend_version_at_startup asks the server on a port for its health and compares its
 * version with the desktop's and the shipped server's. It stops an outdated server only after
 * proving it belongs to this root, then prunes pid records. check_backend_availability reports
 * whether the shipped executable or a venv with the package installed can serve, preferring the
 * shipped one.
 */
#include "backend/startup.hpp"

#include <iostream>

#include "backend/backend_proof.hpp"
#include "backend/loopback_http.hpp"
#include "backend/processes.hpp"
#include "backend/run_files.hpp"
#include "backend/service.hpp"
#include "data/paths.hpp"
#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "python/runtime.hpp"

namespace brivok {

void reconcile_backend_at_startup() {
  const fs::path run = resolve_run_dir();
  std::error_code ec;
  // A missing run folder, or an error while checking it, means there is nothing to reconcile.
  if (!fs::is_directory(run, ec)) return;
  {
    fs::directory_iterator it(run, ec);
    // Iteration ends at the first iterator error instead of throwing. Only files ending in ".lock"
    // are removed, and a failed removal is ignored.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".lock") {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  }
  for (const auto& r : list_tracked_backends()) {
    auto rec = read_pid_file(r.workspace_id);
    if (!rec) continue;
    // Heartbeat files are only touched for ids that pass the workspace-id check, because a tracked
    // pid file may sit under an id that does not.
    const bool plain_id = is_valid_workspace_id(r.workspace_id);
    auto drop = [&] {
      remove_pid_file(r.workspace_id);
      if (plain_id) remove_heartbeat_file(r.workspace_id);
    };
    // A server nothing ties to a root keeps its record and runs on.
    const BackendVerdict proof = judge_pid_record(r.workspace_id, *rec);
    if (proof == BackendVerdict::Unproven) continue;
    // Any verdict other than Backend or Unproven drops the record and heartbeat without touching
    // the process.
    if (proof != BackendVerdict::Backend) {
      drop();
      continue;
    }
    // Only a definite stale answer stops the server; an unknown one keeps it. A failed stop is
    // ignored and the files are dropped anyway.
    if (plain_id && is_heartbeat_stale(r.workspace_id) == true) {
      (void)stop_backend_process(rec->pid, api_port_of(r.workspace_id));
      drop();
    }
  }
}

// Strips every leading lower-case 'v': "vv1.2.0" gives "1.2.0", "V1.2" stays as is, and "v" gives
// "".
std::string normalize_version(const std::string& v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 'v') ++i;
  return v.substr(i);
}

int check_backend_version_at_startup(const std::string& desktop_version, std::uint16_t port) {
  auto answer = loopback_request("GET", port, "/api/health", net::limits::kBackendHealth, true);
  // A failed request or any status outside 200..299 means no backend answers on the port.
  if (!answer.ok() || answer->status < 200 || answer->status > 299) return kNoBackend;
  json health;
  try {
    health = json::parse(answer->body);
  } catch (...) {
    // An answer that is not JSON leaves the backend running rather than risk stopping an unknown
    // server.
    return kBackendStays;
  }
  std::string running;
  if (health.is_object() && health.contains("version") && health["version"].is_string())
    running = normalize_version(health["version"].get<std::string>());
  const std::string desktop = normalize_version(desktop_version);
  // A missing or non-string version, the dev version or a match keeps the backend. For example,
  // "v1.4.0" from the server and "1.4.0" from the desktop both normalise to "1.4.0".
  if (running.empty() || running == "0.0.0-dev" || running == desktop) return kBackendStays;

  std::string bundled;
  // The shipped server's version file; if it is unreadable or not valid UTF-8, bundled stays empty
  // and reads as "?" below.
  fs::path vfile = resolve_shipped_server_dir() / "_internal" / "brivok" / "_bundled_version.txt";
  if (auto text = platform::read_file(vfile); text.ok() && is_valid_utf8(*text))
    bundled = normalize_version(trim_unicode(*text));
  // If the shipped server has the same version as the running one, a restart would bring back that
  // same version.
  if (!bundled.empty() && bundled == running) {
    std::cerr << "Version mismatch: backend=" << running << " desktop=" << desktop << ", but bundled backend is also "
              << bundled << ". Restart would not help — keeping current backend.\n";
    return kBackendStays;
  }
  std::cerr << "Version mismatch: running=" << running << " bundled=" << (bundled.empty() ? "?" : bundled)
            << " desktop=" << desktop << ". Stopping old backend for upgrade...\n";

  std::optional<std::uint32_t> pid;
  if (health.is_object() && health.contains("pid")) {
    const auto& p = health["pid"];
    // Only a non-negative JSON integer is taken, and only its low 32 bits are kept.
    if (p.is_number_unsigned()) pid = static_cast<std::uint32_t>(p.get<std::uint64_t>() & 0xffffffffULL);
  }
  if (!pid) {
    std::cerr << "Cannot determine backend PID from health response; keeping current backend.\n";
    return kBackendStays;
  }
  // The pid comes from whatever answers on the port: stop it only when it
  // is provably this root's backend (holding that port is a fact of it).
  if (!is_backend_of_root(*pid, resolve_root_dir(), BackendClaim{0, port})) {
    std::cerr << "Backend PID " << *pid << " from health response is not a backend process; keeping current backend.\n";
    return kBackendStays;
  }
  // If the stop fails, the caller is told the backend stays.
  if (auto st = stop_backend_process(*pid, port); !st.ok()) {
    std::cerr << "Failed to stop old backend (pid=" << *pid << "): " << st.error() << ". Keeping current backend.\n";
    return kBackendStays;
  }
  // After the stop, each pid record naming the stopped pid or a dead process is removed; its
  // heartbeat is removed only for a valid id.
  for (const auto& r : list_tracked_backends()) {
    auto rec = read_pid_file(r.workspace_id);
    if (rec && (rec->pid == *pid || !is_pid_alive(rec->pid))) {
      remove_pid_file(r.workspace_id);
      if (is_valid_workspace_id(r.workspace_id)) remove_heartbeat_file(r.workspace_id);
    }
  }
  std::cerr << "Old backend (pid=" << *pid << ") stopped. New backend will be started automatically.\n";
  return kOutdatedStopped;
}

BackendAvailability check_backend_availability(const std::string& venv_dir) {
  BackendAvailability a;
  fs::path bundled = resolve_shipped_server_exe();
  fs::path venv = resolve_venv_python(venv_dir);
  std::error_code ec;
  // An error from exists counts as not present.
  a.bundled = fs::exists(bundled, ec);
  // An interpreter alone is not a backend: a failed first install leaves
  // the venv without the package, and the wizard then installs it again.
  a.venvReady = fs::exists(venv, ec) && python::probe_platform_package(venv) == python::PackageState::Installed;
  a.bundledChecked = platform::path_text(bundled);
  a.venvChecked = platform::path_text(venv);
  // The shipped executable wins over the venv interpreter; with neither, exePath is empty.
  a.exePath = a.bundled ? a.bundledChecked : a.venvReady ? a.venvChecked : "";
  std::cerr << "[backend-check] bundled=" << (a.bundled ? "true" : "false") << " (" << a.bundledChecked
            << ") venv=" << (a.venvReady ? "true" : "false") << " (" << a.venvChecked << ")\n";
  return a;
}

}  // namespace brivok
