// The interface's log files in <root>/logs and the two small exports. Each
// command holds the data root's lock (lock_state_file) while it works: during
// a move of the root it waits, then works in the root in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/paths.hpp"

namespace brivok {

inline constexpr std::uint64_t kFrontendLogLimit = 5242880;  // trimmed above this
inline constexpr std::uint64_t kFrontendLogKeep = 2097152;   // tail kept by the trim

// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_seconds_now();
// "onboarding-{}.log" for a date label (every character other than an ASCII
// letter, digit or "-" replaced by "_"; the current seconds for an empty label).
std::string onboarding_log_name(const std::string& date_label);

Status append_frontend_log(const std::vector<std::string>& lines);
Result<std::string> start_onboarding_log(const std::string& date_label);
// `log_path` must name a file directly in the logs folder.
Status append_onboarding_log(const std::string& log_path, const std::string& line);
Status append_onboarding_log_lines(const std::string& log_path, const std::vector<std::string>& lines);
// `filename` must be a plain file name.
Result<std::string> save_log_export(const std::string& filename, const std::string& content);
Result<std::string> export_env_backup(const std::string& workspace_id, const std::optional<std::string>& dest_path);

}  // namespace brivok
