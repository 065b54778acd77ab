// Recognising the platform's backend processes: the shipped server by its
// process name, a Python interpreter by its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brivok {

// Whether the process belongs to the platform: the shipped server (named
// "brivok-server"), or a "python" interpreter running one of the package's
// own modules ("-m brivok.main serve", "-m brivok.setup_center.bridge ...")
// or the package's console script serving (".../brivok serve", wherever the
// script lives). A command line that merely mentions "brivok" (in an
// unrelated argument, a -c text, another script) is not one.
bool is_backend_process(std::uint32_t pid);

// The interpreter-argument part of is_backend_process.
bool is_backend_argv(const std::vector<std::string>& argv);

// Whether the process is the platform's server itself, as the program starts
// it: the shipped server, or an interpreter serving ("-m brivok.main ...
// serve", or the package's console script with "serve"). The bridge and
// the package's other modules are not.
bool is_server_process(std::uint32_t pid);
// The interpreter-argument part of is_server_process.
bool is_server_argv(const std::vector<std::string>& argv);

// The executable name of the shipped server (ASCII case ignored).
bool is_shipped_server_entry(const platform::ProcessEntry& e);

// Arguments that run the server from Python: "-m", "brivok.main" and then
// "serve" (ASCII case ignored).
bool is_python_serve_argv(const std::vector<std::string>& argv);

std::string ascii_lower(std::string s);

}  // namespace brivok
