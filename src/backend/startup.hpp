// Start-up reconcile of the run folder, the start-up version check and the
// availability check.
#pragma once

#include <cstdint>
#include <string>

#include "data/records.hpp"

namespace brivok {

// Deletes left-over lock files, drops pid files of vanished or foreign
// processes and stops backends whose heartbeat is older than 60 s.
void reconcile_backend_at_startup();

enum VersionCheckOutcome : int { kNoBackend = 0, kBackendStays = 1, kOutdatedStopped = 2 };
// Asks the backend on `port` for its version; stops an outdated one.
int check_backend_version_at_startup(const std::string& desktop_version, std::uint16_t port);

// Leading lower-case "v"s removed.
std::string normalize_version(const std::string& v);

BackendAvailability check_backend_availability(const std::string& venv_dir);

}  // namespace brivok
