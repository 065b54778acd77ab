// The framework's and plugins' calls whose arguments the program decodes
// itself (after the capability check): the ones that take a path from the
// page, and the file-system plugin's calls the program serves.
#pragma once

#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace brivok {

// Every framework call that takes a path, with its arguments as the page
// sends them (the path arguments and those the program decodes with Args).
const std::vector<CommandSpec>& framework_path_calls();
const CommandSpec* find_framework_call(std::string_view key);

// The argument door of the framework calls: every path argument of `key`
// decoded as a path before any scope check or system call. The error is the
// argument error (Args); a key without paths passes.
Status check_framework_paths(std::string_view key, const json& args);

// The file-system plugin's calls the program serves: write_text_file
// ({path, contents: text}), write_file ({path, contents: base64 text or an
// array of bytes}) and exists ({path}), each only for a path the user picked
// in the save dialog ("forbidden path: {path}" else). Writes replace the
// file atomically. `key` is "fs:<command>".
bool is_fs_call(std::string_view key);
Result<json> run_fs_call(std::string_view key, const json& args);

}  // namespace brivok
