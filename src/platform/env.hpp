// Process environment, home folder and executable path.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brivok::platform {

namespace fs = std::filesystem;

// The value of an environment variable, when set.
std::optional<std::string> get_env(const char* name);
// The whole environment as a name -> value map (for building a child's),
// without the variables set by set_own_env.
std::map<std::string, std::string> environment_map();
// Sets an environment variable for this process and the helpers its
// libraries start from its environment (the web engine's), but not for the
// processes the program starts itself (spawn, environment_map). Call it
// before any thread starts.
void set_own_env(const char* name, const std::string& value);
// Whether `name` was set by set_own_env.
bool is_own_env(std::string_view name);
// The user's home folder ($HOME, else the passwd entry); none when unknown.
std::optional<fs::path> home_dir();
// The running executable's path (/proc/self/exe); none when unknown.
std::optional<fs::path> executable_path();

}  // namespace brivok::platform
