// The user's known folders: the XDG user directories (user-dirs.dirs), else
// the usual folder in the home folder.
#pragma once

#include <filesystem>
#include <optional>

namespace brivok::platform {

enum class KnownFolder { Profile, Downloads, Desktop };

// None when the home folder is unknown and user-dirs.dirs names nothing.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

}  // namespace brivok::platform
