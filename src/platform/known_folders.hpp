// The user's known folders: the XDG user directories (user-dirs.dirs), else
// the usual folder in the home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace brivok::platform {

enum class KnownFolder { Profile, Downloads, Desktop };

// None when the home folder is unknown and user-dirs.dirs names nothing.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

// The Downloads folder, else "Downloads" in the profile folder.
std::optional<std::filesystem::path> downloads_dir();
// The Downloads folder, created when missing. Errors: "Cannot determine
// Downloads directory", "Cannot create Downloads dir: {}".
Result<std::filesystem::path> created_downloads_dir();
// `file_name` in that folder.
Result<std::filesystem::path> downloads_target(const std::string& file_name);

}  // namespace brivok::platform
