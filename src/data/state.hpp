// state.json in the data root.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "core/result.hpp"
#include "data/records.hpp"
#include "platform/folder_lock.hpp"

namespace brivok {

namespace fs = std::filesystem;

// Never fails: a missing, unreadable or invalid file gives the default record
// (configVersion 0, everything else absent or empty).
AppStateFile read_app_state();
AppStateFile default_app_state();
// Writes the whole record in its pretty form, atomically, to state.json in
// `root` (by default the root in use). Errors: "create_dir_all failed: {}",
// "serialize failed: {}", "write state.json failed: {}".
Status write_app_state(const AppStateFile& state);
Status write_app_state(const AppStateFile& state, const fs::path& root);
// Reads the state for a read-modify-write: like read_app_state, except that a
// file that exists but cannot be read (permissions, I/O) answers
// "read state.json failed: {}" so that a writer never wipes it, and that the
// record for a missing file (or for content kept aside as unreadable) carries
// the current configVersion, as the file it becomes is written anew.
Result<AppStateFile> read_app_state_for_update();
Result<AppStateFile> read_app_state_for_update(const fs::path& root);

// The lock across processes around a read-modify-write of state.json (the
// data root folder's lock, see platform::FolderLock), so that two instances
// on one root never lose each other's updates. The root is resolved under
// the lock: once it is held the root is resolved again, and when a move
// switched it meanwhile the new root is locked in its turn. The holder reads
// and writes state.json in `root` only. No folder lock while the root folder
// does not exist. Error: "state lock failed: {}".
struct StateFileLock {
  fs::path root;
  std::optional<platform::FolderLock> lock;
};
Result<StateFileLock> lock_state_file();

// The process-wide lock around create_workspace / set_current_workspace; it
// also holds lock_state_file().
// lock_state() answers "state lock failed: poisoned lock: another task failed inside"
// once a holder ended abnormally: a StateLock released while an exception
// unwinds (or after poison()) breaks the lock for the rest of the process.
class StateLock {
 public:
  StateLock(StateLock&&) noexcept;
  ~StateLock();
  // Marks the lock broken when the holder ends abnormally (call before unwinding).
  void poison();
  // The data root the lock holds (see lock_state_file).
  const fs::path& root() const { return file_lock_.root; }

 private:
  friend Result<StateLock> lock_state();
  StateLock() = default;
  bool held_ = false;
  int uncaught_ = 0;
  StateFileLock file_lock_;
};
Result<StateLock> lock_state();
// Tests only: mends a broken state lock.
void reset_state_lock_poison_for_tests();

}  // namespace brivok
