// Process environment, home folder and executable path.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brivok::platform {

namespace fs = std::filesystem;

// The value of an environment variable, when set.
std::optional<std::string> get_env(const char* name);
// The whole environment as a name -> value map (for building a child's).
std::map<std::string, std::string> environment_map();
// The user's home folder ($HOME, else the passwd entry); none when unknown.
std::optional<fs::path> home_dir();
// The running executable's path (/proc/self/exe); none when unknown.
std::optional<fs::path> executable_path();

}  // namespace brivok::platform
