// Recognising the platform's backend processes: the shipped server by its
// process name, a Python interpreter by its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brivok {

// Whether the process is a backend by its own command line: the shipped
// server (named "brivok-server"), or a "python" interpreter whose arguments
// are "-m brivok.main" followed by "serve". A command line that merely
// mentions "brivok" (another module, an unrelated argument) is not one.
bool is_backend_process(std::uint32_t pid);

// The executable name of the shipped server (ASCII case ignored).
bool is_shipped_server_entry(const platform::ProcessEntry& e);

// Arguments that run the server from Python: "-m", "brivok.main" and then
// "serve" (ASCII case ignored).
bool is_python_serve_argv(const std::vector<std::string>& argv);

std::string ascii_lower(std::string s);

}  // namespace brivok
