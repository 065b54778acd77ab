/*
 * Opens a file for the asset protocol in two steps, so that a FIFO or device is judged before
 * anything can block on it: an O_PATH descriptor gives the status, and only a regular file is then
 * reopened read-only and non-blocking.
 */
#include "platform/local_asset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fsutil.hpp"

namespace brivok::assets {

Result<LocalFile> open_local_asset(const std::string& path) {
  static const char* kNotRegular = "not a regular file";
  const int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) return err(platform::errno_text(errno));
  struct stat st {};
  if (::fstat(probe, &st) != 0) {
    const int e = errno;
    ::close(probe);
    return err(platform::errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(probe);
    return err(kNotRegular);
  }
  const std::string self = "/proc/self/fd/" + std::to_string(probe);
  int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int e = errno;
  // Without /proc: the name again, checked to be the same file below.
  if (fd < 0 && e == ENOENT) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    e = errno;
  }
  ::close(probe);
  if (fd < 0) return err(platform::errno_text(e));
  struct stat opened {};
  // The reopened file must still be regular and have the same device and inode as the one judged;
  // a name swapped between the two opens is refused.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    ::close(fd);
    return err(kNotRegular);
  }
  return LocalFile{fd, static_cast<std::uint64_t>(opened.st_size)};
}

}  // namespace brivok::assets
