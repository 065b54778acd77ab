// The central directory of a ZIP file as stored: raw names, methods, sizes
// and local header offsets (Zip64 included). The archive reader uses it for
// what libarchive does not expose: compressed sizes, the UTF-8 name flag and
// the data of entries it cannot decompress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivok::platform {

struct ZipDirEntry {
  std::string name;  // raw bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;  // corrected for data in front of the archive

  bool utf8_name() const { return (flags & 0x0800) != 0; }
  bool encrypted() const { return (flags & 0x0001) != 0; }
};

// Reads the central directory of the open file `fd` (positioned reads only).
// The error describes the first structural fault found.
Result<std::vector<ZipDirEntry>> read_zip_directory(int fd);

// The file offset where an entry's compressed data starts (behind its local
// header); an error when the local header is missing or runs past the file.
Result<std::uint64_t> zip_data_offset(int fd, const ZipDirEntry& entry);

}  // namespace brivok::platform
