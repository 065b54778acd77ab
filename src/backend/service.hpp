// Starting, stopping and watching the backend server of a workspace.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "data/records.hpp"

namespace brivok {

// The answer of the service commands; heartbeatStale is age > 30 s.
ServiceStatus build_service_status(const std::string& workspace_id, bool running, std::optional<std::uint32_t> pid,
                                   const std::string& pid_file_text);

// Asks the backend on `port` (18901 when none) to shut down, then kills it.
// Callers make sure `pid` is the backend (or their own child) first.
// Errors: those of terminate_pid, "pid {} still running after graceful + forced stop".
Status stop_backend_process(std::uint32_t pid, std::optional<std::uint16_t> port);

// The site-packages folders of the optional modules present, joined with ':'.
std::optional<std::string> collect_module_paths();

// How long after its spawn a server that has ended counts as an early exit
// (the start's error with the log tail): 500 ms. Tests whose outcome must not
// depend on the machine's load raise it; the program never does.
std::chrono::milliseconds early_exit_window();
void set_early_exit_window_for_tests(std::chrono::milliseconds window);

// Command bodies. The workspace id is checked first (its error is the answer).
// The start holds the data root's lock (lock_state_file) from before it
// looks at the run files until it answers: it waits for a move of the root
// and works in the root in use.
Result<ServiceStatus> brivok_service_start(const std::string& venv_dir, const std::string& workspace_id);
// The same with the venv of the root in use, as the lock finds it (the
// launch's auto-start).
Result<ServiceStatus> brivok_service_start_with_root_venv(const std::string& workspace_id);
Result<ServiceStatus> brivok_service_stop(const std::string& workspace_id);
Result<ServiceStatus> brivok_service_status(const std::string& workspace_id);
Result<bool> brivok_check_pid_alive(const std::string& workspace_id);
Result<TextFileContent> brivok_service_log(const std::string& workspace_id, std::optional<std::uint64_t> tail_bytes);

// Tail of a text, at most `max_bytes`, starting at a character boundary.
std::string utf8_tail(const std::string& text, size_t max_bytes);

}  // namespace brivok
