// Which folders may become a data root, and what the program owns in a root.
//
// Ownership: the default root is the program's own folder. A custom root
// keeps, in its ".brivok-root" record, the items of the root's layout it held
// before the program first used it; those stay the user's. A root without
// that record (set by an older version, or named by BRIVOK_ROOT) is the
// program's, unless it is a folder that must not be a root or holds a
// state.json that is not the program's: then the program cannot tell its
// items from the user's and removes nothing there. So does a record that
// cannot be read (empty, cut short, a folder or a link at its name).
// Factory reset, environment cleanup and moves all ask root_ownership.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brivok {

namespace fs = std::filesystem;

// The refusal text for a folder that must not be a data root: a path with a
// NUL, "/", the home folder and the folders above it, the system's folders
// (/usr, /var, /etc, /dev, /lib ... ) and everything inside them, and the
// shared tops /home, /tmp, /mnt, /media, /opt, /srv themselves. Folders below
// the home folder, and the user's folders below the shared tops, are allowed.
// Judged on the path as written and on where it really leads (real_location).
std::optional<std::string> refused_root_text(const fs::path& target);

// Whether `file` is a state.json of this program: an AppStateFile object
// that carries its configVersion, as every version of the program writes it.
bool is_program_state_file(const fs::path& file);

// The one check of a folder about to become the data root (preflight and
// move): refused_root_text, then a state.json there that is not the
// program's. None when the folder may be used.
std::optional<std::string> root_target_refusal(const fs::path& target);

struct RootOwnership {
  std::vector<std::string> foreign;    // items of the layout that are the user's
  std::optional<std::string> unknown;  // why nothing here can be told apart
  bool owns(const std::string& item) const;
};
RootOwnership root_ownership(const fs::path& root);

// Whether `root` holds an ownership record readable whole: a folder the
// program set up as a custom root (the default root has none).
bool holds_root_record(const fs::path& root);

// Records, before the program first uses `target` as a custom root, which
// items of the layout are already there and so stay the user's (none for a
// folder that holds the program's state.json). A folder keeps the record it
// has; the default root gets none. True when this call wrote the record.
bool record_root_ownership(const fs::path& target);

}  // namespace brivok
