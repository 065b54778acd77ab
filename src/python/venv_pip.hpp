// Virtual environment creation from the shipped runtime, pip install with
// progress events and an install log, pip uninstall.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/records.hpp"

namespace brivok::python {

using PipEventSink = std::function<void(const PipInstallEvent&)>;

PipInstallEvent pip_stage_event(const std::string& stage, std::uint8_t percent);
PipInstallEvent pip_line_event(const std::string& text);

// The host pip is told to trust for `index`: after the first "//" up to the
// next "//", then up to the first '/'. Empty without "//".
std::string trusted_host_of(const std::string& index);
// The pip arguments naming the index: "-i", index, and "--trusted-host" with
// its host only for a plain-http index.
std::vector<std::string> index_args(const std::string& index);

// The last 6000 bytes of the log, starting on a character boundary.
std::string output_tail(const std::string& log);

Result<std::string> create_venv(const std::string& venv_dir);
Result<std::string> pip_install(const std::string& venv_dir, const std::string& package_spec,
                                const std::optional<std::string>& index_url, const PipEventSink& emit);
Result<std::string> pip_uninstall(const std::string& venv_dir, const std::string& package_name);

}  // namespace brivok::python
