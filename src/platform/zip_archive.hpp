// ZIP archives over libarchive: a writer that replaces its target only when
// the archive is complete, and a reader over the entries of a file.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/zip_directory.hpp"

namespace brivok::platform {

namespace fs = std::filesystem;

// Writes a ZIP (Deflate, default level) into a temporary file beside
// `target` (mode 0600) and renames it over `target` on finish. Without a
// successful finish the temporary file is removed and `target` is untouched.
class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // The error is the system's message (a folder at `target` gives EISDIR).
  Status create(const fs::path& target);
  // Starts a regular file entry with modification time `mtime`: of `size`
  // bytes (more is cut off), or of a size not known yet (none).
  Status start_entry(const std::string& name, std::optional<std::uint64_t> size, std::time_t mtime);
  // Adds bytes to the open entry; a large entry goes in piece by piece.
  Status append(const char* data, size_t len);
  // Ends the open entry.
  Status end_entry();
  // The whole content of the open entry: append, then end_entry.
  Status write_data(const std::string& bytes);
  // Writes the central directory and moves the file into place.
  Status finish();

 private:
  void discard();
  struct archive* a_ = nullptr;
  int fd_ = -1;
  fs::path target_, tmp_;
  bool entry_open_ = false;
};

// One entry of an archive being read.
struct ZipEntryInfo {
  std::string name;      // as stored (UTF-8 where the archive says so)
  bool is_dir = false;   // a folder entry (or a name ending in a separator)
  bool is_link = false;  // a symbolic or hard link entry
  bool encrypted = false;
  std::int64_t declared_size = 0;  // -1 when unknown
  // From the central directory as stored; -1 when it could not be matched.
  std::int64_t compressed_size = -1;
  int method = -1;
};

// The methods the reader decodes: stored, Deflate, Deflate64, bzip2, LZMA,
// Zstandard and XZ. Any other (PPMd among them) cannot be opened.
bool zip_method_supported(int method);
// "unsupported compression method N" (with the method's name where known).
std::string zip_method_text(int method);

class ZipReader {
 public:
  ZipReader();
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opening the file: the system's message, with `*not_zip` false; a file
  // that opens but is no readable ZIP: the library's text, `*not_zip` true.
  Status open(const fs::path& path, bool* not_zip = nullptr);
  // Advances to the next entry; false at the end. The error is the library's text.
  Result<bool> next(ZipEntryInfo& info);
  // Streams the current entry's data (decompressed, checksum checked); the
  // sink answers false to stop (then the result is an error "stopped").
  // `*cannot_open` tells an entry that cannot be opened at all (encrypted,
  // a method without a decoder, a corrupt Deflate64 stream) from one whose
  // data fails on the way.
  Status read_data(const std::function<bool(const char*, size_t)>& sink, bool* cannot_open = nullptr);

  // The size of the open archive file, and the bytes read from it so far
  // (entry data with the reader's read-ahead): what all data written from
  // the archive is expanded from. The central directory's own claims of
  // compressed sizes play no part in either.
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t bytes_read() const;

 private:
  struct Source;  // the file as libarchive reads it, counting bytes

  Status read_deflate64(const ZipDirEntry& e, const std::function<bool(const char*, size_t)>& sink);
  void close_fd();

  struct archive* a_ = nullptr;
  struct archive_entry* cur_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<Source> src_;
  std::uint64_t file_size_ = 0;
  std::uint64_t deflate64_read_ = 0;
  bool empty_ = false;  // a valid archive without entries
  // The central directory in the order libarchive walks it (by local
  // header offset); empty when it could not be read.
  std::vector<ZipDirEntry> dir_;
  size_t index_ = 0;
  const ZipDirEntry* paired_ = nullptr;
};

}  // namespace brivok::platform
