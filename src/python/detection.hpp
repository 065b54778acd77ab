// Which interpreters the program can use: the data root's venv and the
// shipped runtime, each with its version text and verdict.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/records.hpp"

namespace brivok::python {

// Runs the program with the environment unchanged and answers its standard
// output followed by its standard error, trimmed.
Result<std::string> run_version_command(const std::vector<std::string>& argv);
// True for "Python 3.N..." with N >= 11.
bool parse_python_version(const std::string& text);

std::vector<PythonCandidate> detect_python();
Result<std::string> check_python_for_pip();

}  // namespace brivok::python
