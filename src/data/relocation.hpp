// Moving the data root to a custom folder and back, with a preflight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/records.hpp"

namespace brivok {

namespace fs = std::filesystem;

// The folders and files a move concerns, in this order.
inline constexpr const char* kMigratedFolders[] = {"workspaces", "venv", "runtime", "run", "logs", "modules", "bin"};
inline constexpr const char* kMigratedFiles[] = {"state.json", "cli.json"};
// What a factory reset removes from a data root, in this order.
inline constexpr const char* kResetItems[] = {"workspaces", "venv",    "runtime", "run",        "logs",
                                              "modules",    "bin",     "data",    "state.json", "cli.json"};

// Component-wise equality: repeated and trailing separators and "." make no
// difference; ".." is compared as it is.
bool paths_equal(const fs::path& a, const fs::path& b);
// Whether two paths name one folder: equal by paths_equal, or leading to the
// same place.
bool same_place(const fs::path& a, const fs::path& b);

// Copies a folder tree. Symbolic links are copied as links, never followed.
// A source entry that cannot be read or is no regular file (FIFO, socket,
// device) is reported on stderr and the copy goes on; a failure to write the
// target ends it. Errors: "create dir {}: {}", "read dir {}: {}",
// "copy file {} -> {}: {}".
Status copy_dir_recursive(const fs::path& src, const fs::path& dst);

// Bytes available to the user on the filesystem of `folder`; none on failure.
std::optional<std::uint64_t> free_space_bytes(const fs::path& folder);

// A byte count in megabytes (not rounded).
double to_megabytes(std::uint64_t bytes);

// The migrated folder of `source` that holds `target` (or equals it), if any.
// Such a target would be copied into itself and removed with the old items.
std::optional<std::string> migrated_item_containing(const fs::path& source, const fs::path& target);

// Sets `canMigrate` and `reason` from the entries and the two sizes.
// `inside_item` is the result of migrated_item_containing.
void judge_preflight(MigratePreflight& p, const std::optional<std::string>& inside_item);

// A target as the user typed it, in the form the move judges, makes and
// stores: trimmed, "~" and "~/..." taken from the home folder, then
// clean_typed_path. A path that is still not absolute is answered as it is
// (and refused by the commands).
std::string typed_root_target(const std::string& typed);

// Measures what a move to `target_path` would copy; changes nothing.
Result<MigratePreflight> preflight_migrate_root(const std::string& target_path);

// Sets (or, with no path, clears) the custom root, migrating the data first
// when asked. Replacing root_config.json in the default root is the one
// moment the root changes: everything that may fail comes before it, and a
// failure leaves the old root in use with what the call made, copied or
// wrote taken away again (custom_root.txt, written or taken away just
// before, is put back). After it only the old root's clean-up runs: an item
// it cannot remove stays (or what remains of it, under another name) and is
// named in `kept`. The path is taken as typed_root_target gives it.
// A migration copies each item under a staging name of its own run; items
// take their names only once all are complete and on disk. Running out of
// space, or any failure of workspaces or state.json, removes what the run
// wrote and keeps the old root. Items already at the target are skipped;
// items that failed, were skipped, or were copied in part (a FIFO, a socket)
// stay in the old root (the last kept whole under another name) and are
// named in `kept`. Holds the default root's and the source root's folder
// locks, so no other instance moves or writes state meanwhile.
// The copies take their names only after the run's record is on disk in the
// default root (data/move_record.hpp): what a run killed at any step leaves
// is settled by the next call, first thing, and by settle_interrupted_moves
// at start-up, and is never taken for data. An old item the clean-up cannot
// take away (nor rename: on an overlay it is removed where it stands) keeps
// the record, and so is named by every later call until it is gone; a call
// whose target still holds such an item is refused.
// Nothing written into the old root before the answer is lost: the
// backends that run from it are stopped first (`stop_backends`, which stops
// those of the root in use; called again before each look at the copies,
// and its failure ends the move with nothing changed). The program's own
// writers wait for the old root's lock. What else is written into the old
// root while it is copied is copied too, look after look (a bounded number);
// what is still written at the last look before the switch ends the move
// with nothing changed; and an old item that was written to after that look
// is kept, named in `kept`, not removed.
// Nor is anything removed from under another process that still works in
// the old root: each time the backends are stopped, up to the last look,
// one that has its working folder or a file there (root_in_use_refusal)
// ends the move with nothing changed, named. It is looked for before the
// backends are stopped as well (the root's own backends, which
// `is_root_backend` tells, and what they started are not others): refused
// then, the backends run on and their files stay as they are.
// The program's own long jobs (RootJob) that write into the old root or
// the target refuse the move, named, and none starts while it runs.
using RootBackendTest = std::function<bool(std::uint32_t pid, const fs::path& root)>;
Result<RootDirInfo> set_custom_root_dir(const std::optional<std::string>& path, bool migrate,
                                        const std::function<Status()>& stop_backends = {},
                                        const RootBackendTest& is_root_backend = {});

// Tests only: called with the name of each step of a move, from just before
// its first copy to just after the switch.
void set_move_step_hook(std::function<void(const std::string&)> hook);

// At start-up, before anything uses the root: settles what moves killed part
// way left, under the default root's lock. What stays is written to stderr.
void settle_interrupted_moves();

}  // namespace brivok
