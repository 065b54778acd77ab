// The asset protocol's file open: what an address names is served only when
// it is a regular file, and the open never waits.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace brivok::assets {

// A local file the asset protocol serves: an open descriptor (the caller
// closes it) and its size.
struct LocalFile {
  int fd = -1;
  std::uint64_t size = 0;
};
// Opens `path` for the asset protocol: regular files only (a link is followed
// to what it names), and nothing ever waits. The name is first taken without
// opening what it names (O_PATH): a FIFO, a device, a folder or a socket is
// refused with "not a regular file" and never opened; a regular file is then
// reopened through that descriptor, so the file judged is the file read.
// Other errors are the system's text.
Result<LocalFile> open_local_asset(const std::string& path);

}  // namespace brivok::assets
