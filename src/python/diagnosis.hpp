// The Python environment diagnosis: the backend's own diagnostics when it
// answers, else a report built from the heartbeat and the shipped runtime.
#pragma once

#include <string>

#include "core/result.hpp"
#include "data/records.hpp"

namespace brivok::python {

PythonDiagnosticReport build_report_from_diagnostics(const json& answer);
PythonDiagnosticReport diagnose_python_env(const std::string& venv_dir);
// Writes the report to runtime/reports in the data root; answers the path.
Result<std::string> export_python_diagnostic_report(const std::string& venv_dir);

}  // namespace brivok::python
