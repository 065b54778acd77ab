// Recognising the platform's backend processes: the shipped server by its
// process name, a Python interpreter by its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brivok {

// Whether the process is one of the platform's: a name containing
// "brivok-server", or a "python" process whose command line mentions "brivok".
bool is_backend_process(std::uint32_t pid);

// A lower-cased command line that runs the server from Python:
// "brivok.main" and " serve" (or ending in "serve").
bool is_python_serve_cmdline(const std::string& lower_cmdline);

std::string ascii_lower(std::string s);

}  // namespace brivok
