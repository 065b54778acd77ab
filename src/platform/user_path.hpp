// The user's and the machine's PATH values as stores that can be opened,
// read and (for the user) written.
//
// User: the PATH line of the program's environment.d file,
// $XDG_CONFIG_HOME/environment.d/brivok.conf (else ~/.config/environment.d/).
// The line extends the inherited PATH: it is written "PATH=${PATH}:<value>",
// and the value read back is the part after that reference. The folders
// made for the file are named in it (comment lines) and removed with it.
// Machine: the PATH line of /etc/environment, read-only for this program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace brivok::platform {

namespace fs = std::filesystem;

inline constexpr char kPathListSeparator = ':';

enum class PathScope { User, Machine };

// The user store file; none when no config folder is known.
std::optional<fs::path> user_path_store_file();
fs::path machine_path_store_file();

class PathStore {
 public:
  // Errors are the system's message. The machine store never opens for
  // writing.
  static Result<PathStore> open(PathScope scope, bool writable);

  // The value, "" when the file or its PATH line is missing or unreadable.
  // An error (the reason) when the line is not UTF-8 text.
  Result<std::string> read_value() const;
  // Replaces the PATH line (an empty value removes it). The error is the
  // system's message, or the reason a value cannot be stored.
  Status write_value(const std::string& value) const;

  const fs::path& file() const { return file_; }

 private:
  PathStore(PathScope scope, fs::path file, bool writable) : scope_(scope), file_(std::move(file)), writable_(writable) {}
  PathScope scope_;
  fs::path file_;
  bool writable_;
};

// Whether a folder text can be stored as one PATH entry as it is: no list
// separator, no character the store would expand or unquote, no line break.
bool path_entry_storable(const std::string& folder);

// Tells running programs that the environment changed: nothing to do here,
// the session reads environment.d at its next start.
void broadcast_environment_change();

}  // namespace brivok::platform
