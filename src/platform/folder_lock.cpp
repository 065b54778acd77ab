/*
 * Takes a lock across processes by opening the folder as a descriptor and retrying a non-blocking
 * exclusive flock until a deadline. The lock lasts as long as that descriptor, which the
 * destructor closes. A move hands the descriptor on.
 */
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/fsutil.hpp"

namespace brivok::platform {

Result<FolderLock> FolderLock::acquire(const std::filesystem::path& dir, std::chrono::milliseconds bound) {
  FolderLock lock;
  lock.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd_ < 0) return err(errno_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) return Result<FolderLock>(std::move(lock));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return err(errno_text(errno));
    // Returning an error destroys `lock`, which closes the already opened descriptor.
    if (std::chrono::steady_clock::now() >= deadline) return err("held by another process");
    std::this_thread::sleep_for(pause);
    // The pause doubles while under 50 ms, so the waits run 2, 4, 8, 16, 32, 64 ms and then stay
    // at 64.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  // The swap gives this object's old descriptor to `o`, whose destructor then closes it and drops
  // any lock it held.
  std::swap(fd_, o.fd_);
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
}

}  // namespace brivok::platform
