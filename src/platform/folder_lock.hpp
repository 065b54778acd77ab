// A lock across processes on a folder (flock on the folder itself): two
// instances of the program on one data root serialise their read-modify-write
// of the records kept in that folder. No file is created for it.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/result.hpp"

namespace brivok::platform {

class FolderLock {
 public:
  // Waits at most `bound` for the lock on `dir`, which must exist. Locks of
  // one folder exclude each other also within one process, so a holder must
  // not take the same folder's lock again. Errors: the system's message, or
  // "held by another process" when the bound passed.
  static Result<FolderLock> acquire(const std::filesystem::path& dir,
                                    std::chrono::milliseconds bound = std::chrono::seconds(60));

  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  ~FolderLock();

 private:
  FolderLock() = default;
  int fd_ = -1;
};

}  // namespace brivok::platform
