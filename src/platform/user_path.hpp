// The user's and the machine's PATH values as stores that can be opened and
// read, and the program's own entry in the user's store.
//
// User: $XDG_CONFIG_HOME/environment.d/brivok.conf (else
// ~/.config/environment.d/), a file the user may keep lines of their own in.
// The program's entry is a marked block there with one line
// "PATH=${PATH}:<folder>", which extends the inherited PATH; the user's lines
// stay byte for byte, and taking the block out gives the file back as it was.
// The folders made for a file made for the block are named in the block
// (comment lines) and removed with it while empty.
// Machine: the PATH line of /etc/environment, read-only for this program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
  // writing; the user store opens where no file is yet, or a regular one.
  static Result<PathStore> open(PathScope scope, bool writable);

  // The entries the store puts on PATH, joined with ":" without the
  // references to the inherited PATH: of every PATH line of the user store
  // (the user's and the program's), of the last one of the machine store.
  // "" when the file or a PATH line is missing or unreadable. An error (the
  // reason) when a PATH line is not UTF-8 text.
  Result<std::string> read_value() const;

  const fs::path& file() const { return file_; }

 private:
  explicit PathStore(fs::path file, bool last_only = false) : file_(std::move(file)), last_only_(last_only) {}
  fs::path file_;
  bool last_only_;
};

// Whether a PATH entry names `folder`: both without trailing "/", equal.
bool same_path_entry(std::string_view entry, std::string_view folder);

// Whether the user store `file` holds the program's entry for `folder`
// (false when it cannot be read). Only a block exactly as the program writes
// it is its entry: text of the user's that looks like one never is.
bool store_holds_entry(const fs::path& file, const std::string& folder);
// Why the user store `file` cannot be shared (as set_store_entry says it).
Status store_shareable(const fs::path& file);
// Puts the program's entry for `folder` in `file`, once: the program's entry
// for `replaces` is replaced where it stands, else a new one goes after the
// user's lines; a link at the name is edited where it leads. A missing file
// is made, with the folders above it. The error is why the file cannot be
// shared (it is not a regular file, cannot be read or written), and then
// nothing changed.
Status set_store_entry(const fs::path& file, const std::string& folder,
                       const std::optional<std::string>& replaces = std::nullopt);
// Takes the program's entry for `folder` out of `file`: the file as it was
// before (a file made for it removed with its folders, while nothing else is
// in them). Nothing when there is no such entry. The error is the system's
// message, and then the file is as it was.
Status remove_store_entry(const fs::path& file, const std::string& folder);
// The layout of earlier versions, which kept one line "PATH=${PATH}:<...>"
// for the user's entries and the program's, and named the folders made for
// the file in comment lines above it: takes the entries naming `folder` out
// of such lines, other lines unchanged; a file left with nothing but those
// comments goes with its folders. Nothing in a file with the program's
// block.
Status remove_earlier_store_entry(const fs::path& file, const std::string& folder);

// Whether a folder text can be stored as one PATH entry as it is: no list
// separator, no character the store would expand or unquote, no line break.
bool path_entry_storable(const std::string& folder);

// Tells running programs that the environment changed: nothing to do here,
// the session reads environment.d at its next start.
void broadcast_environment_change();

}  // namespace brivok::platform
