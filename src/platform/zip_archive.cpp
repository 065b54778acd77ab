/*
 * Writes zip archives through libarchive and reads them back. The writer fills a temporary file
 * beside the target and renames it over the target only when finish succeeds, so the target never
 * holds a partial archive. Its calls go create, then start_entry, append or write_data, and
 * end_entry for each entry, then finish. The reader is used as open, then next and read_data for
 * each entry. It pairs each libarchive header with an entry of a separately read central
 * directory, which supplies UTF-8 names, methods and sizes. Deflate64 (method 9) data is decoded
 * here, not by libarchive.
 */
#include "platform/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "core/text.hpp"
#include "platform/deflate64.hpp"
#include "platform/fsutil.hpp"

namespace brivok::platform {

namespace {

// Falls back to a fixed text when there is no handle or libarchive has no message, so an error is
// never empty.
std::string archive_error(struct archive* a) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return s && *s ? std::string(s) : std::string("unknown archive error");
}

}  // namespace

// ---- Writer -------------------------------------------------------------------

ZipWriter::~ZipWriter() { discard(); }

// Discard can be called any number of times, because each handle is reset after release. The
// temporary file is unlinked unless finish has cleared tmp_ after a successful rename.
void ZipWriter::discard() {
  if (a_) {
    archive_write_free(a_);  // also closes; the file is removed below
    a_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tmp_.empty()) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
  }
}

Status ZipWriter::create(const fs::path& target) {
  discard();
  // A target with no file name, such as one ending in "/", is refused before anything is created.
  if (target.empty() || !target.has_filename()) return err(errno_text(ENOENT));
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return err(errno_text(EISDIR));
  fs::path dir = target.parent_path();
  remove_stale_temp_files(dir.empty() ? fs::path(".") : dir);
  std::string name = temp_name_for(target.filename().string(), ".part");
  fs::path tmp = dir.empty() ? fs::path(name) : dir / name;
  // The temporary file is made in the target's own folder, so the rename in finish stays within
  // one file system.
  int fd = create_new_file(tmp, 0600);
  if (fd < 0) return err(errno_text(errno));
  fd_ = fd;
  tmp_ = tmp;
  target_ = target;
  a_ = archive_write_new();
  if (!a_ || archive_write_set_format_zip(a_) != ARCHIVE_OK ||
      archive_write_set_options(a_, "zip:compression=deflate") != ARCHIVE_OK ||
      // Names are UTF-8 with the UTF-8 flag whatever the process locale.
      archive_write_set_options(a_, "zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
    // The message is taken before discard frees the handle it comes from.
    std::string e = archive_error(a_);
    discard();
    return err(e);
  }
  // No padding of the last block: the file ends with the central directory.
  archive_write_set_bytes_in_last_block(a_, 1);
  if (archive_write_open_fd(a_, fd_) != ARCHIVE_OK) {
    std::string e = archive_error(a_);
    discard();
    return err(e);
  }
  return ok_status();
}

Status ZipWriter::start_entry(const std::string& name, std::optional<std::uint64_t> size, std::time_t mtime) {
  if (!a_) return err("archive is not open");
  // The entry object is freed on every return path.
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  if (size) archive_entry_set_size(e.get(), static_cast<la_int64_t>(*size));
  archive_entry_set_mtime(e.get(), mtime, 0);
  int rc = archive_write_header(a_, e.get());
  // Warnings are accepted; only worse results fail. entry_open_ then stays false, so append
  // refuses data for a header that was never written.
  if (rc < ARCHIVE_WARN) return err(archive_error(a_));
  entry_open_ = true;
  return ok_status();
}

Status ZipWriter::append(const char* data, size_t len) {
  if (!a_ || !entry_open_) return err("no entry is open");
  size_t off = 0;
  // archive_write_data may take fewer bytes than offered, so the loop repeats until all are
  // written. A zero would repeat forever, so it is an error.
  while (off < len) {
    la_ssize_t n = archive_write_data(a_, data + off, len - off);
    if (n < 0) return err(archive_error(a_));
    if (n == 0) return err("archive accepted no data");
    off += static_cast<size_t>(n);
  }
  return ok_status();
}

Status ZipWriter::end_entry() {
  if (!a_ || !entry_open_) return err("no entry is open");
  // entry_open_ is cleared even when finishing fails, so a new start_entry is always needed before
  // more data.
  entry_open_ = false;
  if (archive_write_finish_entry(a_) < ARCHIVE_WARN) return err(archive_error(a_));
  return ok_status();
}

Status ZipWriter::write_data(const std::string& bytes) {
  if (auto st = append(bytes.data(), bytes.size()); !st.ok()) return st;
  return end_entry();
}

Status ZipWriter::finish() {
  if (!a_) return err("archive is not open");
  // Closing writes the central directory. If it fails, discard removes the partial temporary file.
  if (archive_write_close(a_) != ARCHIVE_OK) {
    std::string e = archive_error(a_);
    discard();
    return err(e);
  }
  archive_write_free(a_);
  a_ = nullptr;
  Status st = ok_status();
  // The file is flushed to disk before the rename, so the target never names unflushed data. The
  // first error, from fsync or close, is the one kept.
  if (::fsync(fd_) != 0) st = err(errno_text(errno));
  if (::close(fd_) != 0 && st.ok()) st = err(errno_text(errno));
  fd_ = -1;
  if (st.ok() && ::rename(tmp_.c_str(), target_.c_str()) != 0) st = err(errno_text(errno));
  // tmp_ is cleared only after the rename, so discard leaves the renamed archive alone but unlinks
  // the temporary file on any failure.
  if (st.ok()) tmp_.clear();
  discard();
  return st;
}

// ---- Reader -------------------------------------------------------------------

namespace {

bool valid_utf8(const std::string& s) { return is_valid_utf8(s); }

}  // namespace

// State for libarchive's read callbacks: the descriptor, a count of bytes actually read, and one
// 64 KiB buffer that is handed out again on every read.
struct ZipReader::Source {
  int fd = -1;
  std::uint64_t read = 0;
  char buf[65536];

  static la_ssize_t on_read(struct archive*, void* self, const void** out) {
    auto* s = static_cast<Source*>(self);
    *out = s->buf;
    for (;;) {
      ssize_t n = ::read(s->fd, s->buf, sizeof s->buf);
      // Interrupted reads are retried. A count of 0 signals end of file and a negative count
      // signals an error to libarchive.
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) s->read += static_cast<std::uint64_t>(n);
      return n;
    }
  }
  static la_int64_t on_seek(struct archive*, void* self, la_int64_t offset, int whence) {
    off_t r = ::lseek(static_cast<Source*>(self)->fd, static_cast<off_t>(offset), whence);
    return r < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(r);
  }
  // Skips by seeking without counting the bytes, so bytes_read reports only bytes read. A failed
  // seek answers 0, meaning nothing was skipped.
  static la_int64_t on_skip(struct archive*, void* self, la_int64_t request) {
    // Skipped bytes are not read.
    if (::lseek(static_cast<Source*>(self)->fd, static_cast<off_t>(request), SEEK_CUR) < 0) return 0;
    return request;
  }
};

ZipReader::ZipReader() = default;

// Bytes pulled through libarchive plus bytes read directly for Deflate64 entries.
std::uint64_t ZipReader::bytes_read() const { return (src_ ? src_->read : 0) + deflate64_read_; }

ZipReader::~ZipReader() {
  if (a_) archive_read_free(a_);
  close_fd();
}

// Resets all per-archive state. paired_ points into dir_, so it is cleared along with it.
void ZipReader::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  src_.reset();
  file_size_ = 0;
  deflate64_read_ = 0;
  empty_ = false;
  dir_.clear();
  index_ = 0;
  paired_ = nullptr;
}

// read_data refuses any method not listed here before libarchive reads the entry. Method 9 is
// decoded by read_deflate64 instead.
bool zip_method_supported(int method) {
  switch (method) {
    case 0: case 8: case 9: case 12: case 14: case 93: case 95: return true;
    default: return false;
  }
}

std::string zip_method_text(int method) {
  // Only method 98 gets a named suffix.
  return "unsupported compression method " + std::to_string(method) + (method == 98 ? " (PPMd)" : "");
}

Status ZipReader::open(const fs::path& path, bool* not_zip) {
  if (not_zip) *not_zip = false;
  if (a_) archive_read_free(a_);
  close_fd();
  a_ = archive_read_new();
  if (!a_) return err("cannot create archive reader");
  archive_read_support_format_zip_seekable(a_);
  // The file is checked with the system first, so that "cannot open" and
  // "not an archive" stay apart. O_NONBLOCK: opening a FIFO must not wait for
  // a writer; anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(errno_text(errno));
  struct stat st {};
  // fstat runs on the opened descriptor, so the file that is checked is the file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (not_zip) *not_zip = true;
    return err("not a regular file");
  }
  fd_ = fd;
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  // The directory is read before libarchive takes the descriptor. If this read fails, open does
  // not fail: dir_ stays empty and entries go unpaired.
  auto d = read_zip_directory(fd_);
  src_ = std::make_unique<Source>();
  src_->fd = fd_;
  archive_read_set_read_callback(a_, &Source::on_read);
  archive_read_set_seek_callback(a_, &Source::on_seek);
  archive_read_set_skip_callback(a_, &Source::on_skip);
  archive_read_set_callback_data(a_, src_.get());
  // Rewinds so that libarchive starts at byte 0, whatever offset the directory read left behind.
  if (::lseek(fd_, 0, SEEK_SET) != 0 || archive_read_open1(a_) != ARCHIVE_OK) {
    // libarchive does not recognise a valid archive without entries.
    if (d.ok() && d.value().empty()) {
      // An archive with an empty directory opens successfully, and next answers false at once.
      empty_ = true;
      return ok_status();
    }
    if (not_zip) *not_zip = true;
    return err(archive_error(a_));
  }
  if (d.ok()) {
    dir_ = std::move(d.value());
    // Sorted by local header offset so that the index-th directory entry pairs with the index-th
    // header that next returns. The sort is stable, so equal offsets keep their directory order.
    std::stable_sort(dir_.begin(), dir_.end(),
                     [](const ZipDirEntry& a, const ZipDirEntry& b) { return a.local_offset < b.local_offset; });
  }
  return ok_status();
}

Result<bool> ZipReader::next(ZipEntryInfo& info) {
  if (empty_) return false;
  if (!a_) return err("archive is not open");
  int rc = archive_read_next_header(a_, &cur_);
  if (rc == ARCHIVE_EOF) return false;
  // Pairing is by position. index_ advances even when the pairing is dropped below, so later
  // entries keep their place.
  paired_ = index_ < dir_.size() ? &dir_[index_] : nullptr;
  ++index_;
  // A header that libarchive fails to describe is tolerated only for a paired Deflate64 entry,
  // which read_data decodes itself.
  if (rc < ARCHIVE_WARN) {
    // An entry that libarchive cannot even describe (a method it lacks) is
    // still readable when the directory has it.
    if (!paired_ || paired_->method != 9) return err(archive_error(a_));
  }
  info = ZipEntryInfo{};
  const char* n = archive_entry_pathname_utf8(cur_);
  if (!n) n = archive_entry_pathname(cur_);
  info.name = n ? n : "";
  info.declared_size = archive_entry_size_is_set(cur_) ? archive_entry_size(cur_) : -1;
  // Differing sizes show that the positional pairing is off. The entry is then described and read
  // only through libarchive.
  if (paired_ && info.declared_size >= 0 && static_cast<std::uint64_t>(info.declared_size) != paired_->size)
    paired_ = nullptr;  // not the entry libarchive is on
  if (paired_) {
    // The stored name is authoritative when it is UTF-8 (flagged, or valid
    // as such): the locale of the process plays no part.
    if (paired_->utf8_name() || valid_utf8(paired_->name)) info.name = paired_->name;
    info.compressed_size = static_cast<std::int64_t>(paired_->compressed_size);
    info.method = paired_->method;
    if (info.declared_size < 0) info.declared_size = static_cast<std::int64_t>(paired_->size);
  }
  auto type = archive_entry_filetype(cur_);
  info.is_link = type == AE_IFLNK || archive_entry_hardlink(cur_) != nullptr || archive_entry_symlink(cur_) != nullptr;
  // A name ending in "/" or "\" counts as a folder even without a folder type.
  info.is_dir = type == AE_IFDIR || (!info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\'));
  info.encrypted = archive_entry_is_encrypted(cur_) != 0 || (paired_ && paired_->encrypted());
  return true;
}

// Finds where the entry's data starts and reads exactly compressed_size bytes with pread,
// independent of libarchive's file offset. It inflates them and checks the output length and CRC
// against the directory. For example, with a recorded size of 100, a chunk taking the output to
// 120 is withheld from the sink and the entry fails as too long.
Status ZipReader::read_deflate64(const ZipDirEntry& e, const std::function<bool(const char*, size_t)>& sink) {
  auto start = zip_data_offset(fd_, e);
  if (!start.ok()) return err(start.error());
  std::uint64_t off = start.value(), left = e.compressed_size, produced = 0;
  std::uint32_t crc = 0;
  bool too_long = false;
  ByteSource src = [&](std::uint8_t* buf, std::size_t cap) -> std::ptrdiff_t {
    // Capped at the bytes left, so the inflater cannot read past the entry. Zero reports end of
    // input.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      // Reaching end of file before the entry's bytes are all read means the file is truncated,
      // and that is reported as an error.
      if (n <= 0) return -1;
      off += static_cast<std::uint64_t>(n);
      deflate64_read_ += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
      return n;
    }
  };
  ByteSink out = [&](const char* p, std::size_t len) {
    produced += len;
    // The length is checked before the CRC and the sink, so output past the recorded size never
    // reaches the caller.
    if (produced > e.size) {
      too_long = true;
      return false;
    }
    crc = crc32_update(crc, p, len);
    return sink(p, len);
  };
  auto st = inflate64(src, out);
  // Checked first, so that a refusal by the length check reports as overlong data, not as an
  // inflater error.
  if (too_long) return err("Deflate64 data longer than its recorded size");
  if (!st.ok()) return err("Deflate64 data: " + st.error());
  if (produced != e.size) return err("Deflate64 data shorter than its recorded size");
  if (crc != e.crc) return err("Deflate64 data: CRC mismatch");
  return ok_status();
}

Status ZipReader::read_data(const std::function<bool(const char*, size_t)>& sink, bool* cannot_open) {
  if (cannot_open) *cannot_open = false;
  if (!a_) return err("archive is not open");
  // Encrypted Deflate64 entries fall through to libarchive.
  if (paired_ && paired_->method == 9 && !paired_->encrypted()) {
    bool stopped = false;
    auto st = read_deflate64(*paired_, [&](const char* p, size_t n) {
      if (sink(p, n)) return true;
      stopped = true;
      return false;
    });
    // A refusal by the caller reports "stopped", as it does on the libarchive path, not as corrupt
    // data.
    if (stopped) return err("stopped");
    return st;  // corrupt data: the entry fails like one of any other method
  }
  // An unsupported method is marked as cannot-open before libarchive tries it.
  if (paired_ && !zip_method_supported(paired_->method)) {
    if (cannot_open) *cannot_open = true;
    return err(zip_method_text(paired_->method));
  }
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
    if (n < 0) {
      std::string e = archive_error(a_);
      // Whether the entry cannot be opened is judged from fragments of the message that match
      // either capitalisation, covering unsupported methods, encryption and missing passphrases.
      if (cannot_open)
        *cannot_open = e.find("nsupported") != std::string::npos || e.find("ncrypt") != std::string::npos ||
                       e.find("assphrase") != std::string::npos;
      return err(e);
    }
    // Zero means the entry's data is complete.
    if (n == 0) return ok_status();
    if (!sink(buf, static_cast<size_t>(n))) return err("stopped");
  }
}

}  // namespace brivok::platform
