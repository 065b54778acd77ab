#include "platform/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/fsutil.hpp"

namespace brivok::platform {

namespace {

std::string archive_error(struct archive* a) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return s && *s ? std::string(s) : std::string("unknown archive error");
}

}  // namespace

// ---- Writer -------------------------------------------------------------------

ZipWriter::~ZipWriter() { discard(); }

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
  if (target.empty() || !target.has_filename()) return err(errno_text(ENOENT));
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return err(errno_text(EISDIR));
  static std::atomic<unsigned> counter{0};
  fs::path dir = target.parent_path();
  std::string name = "." + target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  fs::path tmp = dir.empty() ? fs::path(name) : dir / name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno_text(errno));
  fd_ = fd;
  tmp_ = tmp;
  target_ = target;
  a_ = archive_write_new();
  if (!a_ || archive_write_set_format_zip(a_) != ARCHIVE_OK ||
      archive_write_set_options(a_, "zip:compression=deflate") != ARCHIVE_OK) {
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
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  if (size) archive_entry_set_size(e.get(), static_cast<la_int64_t>(*size));
  archive_entry_set_mtime(e.get(), mtime, 0);
  int rc = archive_write_header(a_, e.get());
  if (rc < ARCHIVE_WARN) return err(archive_error(a_));
  entry_open_ = true;
  return ok_status();
}

Status ZipWriter::append(const char* data, size_t len) {
  if (!a_ || !entry_open_) return err("no entry is open");
  size_t off = 0;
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
  if (archive_write_close(a_) != ARCHIVE_OK) {
    std::string e = archive_error(a_);
    discard();
    return err(e);
  }
  archive_write_free(a_);
  a_ = nullptr;
  Status st = ok_status();
  if (::fsync(fd_) != 0) st = err(errno_text(errno));
  if (::close(fd_) != 0 && st.ok()) st = err(errno_text(errno));
  fd_ = -1;
  if (st.ok() && ::rename(tmp_.c_str(), target_.c_str()) != 0) st = err(errno_text(errno));
  if (st.ok()) tmp_.clear();
  discard();
  return st;
}

// ---- Reader -------------------------------------------------------------------

ZipReader::~ZipReader() {
  if (a_) archive_read_free(a_);
}

Status ZipReader::open(const fs::path& path, bool* not_zip) {
  if (not_zip) *not_zip = false;
  if (a_) archive_read_free(a_);
  a_ = archive_read_new();
  if (!a_) return err("cannot create archive reader");
  archive_read_support_format_zip_seekable(a_);
  // The file is checked with the system first, so that "cannot open" and
  // "not an archive" stay apart.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  ::close(fd);
  if (archive_read_open_filename(a_, path.c_str(), 65536) != ARCHIVE_OK) {
    if (not_zip) *not_zip = true;
    return err(archive_error(a_));
  }
  return ok_status();
}

Result<bool> ZipReader::next(ZipEntryInfo& info) {
  if (!a_) return err("archive is not open");
  int rc = archive_read_next_header(a_, &cur_);
  if (rc == ARCHIVE_EOF) return false;
  if (rc < ARCHIVE_WARN) return err(archive_error(a_));
  info = ZipEntryInfo{};
  const char* n = archive_entry_pathname_utf8(cur_);
  if (!n) n = archive_entry_pathname(cur_);
  info.name = n ? n : "";
  auto type = archive_entry_filetype(cur_);
  info.is_link = type == AE_IFLNK || archive_entry_hardlink(cur_) != nullptr || archive_entry_symlink(cur_) != nullptr;
  info.is_dir = type == AE_IFDIR || (!info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\'));
  info.encrypted = archive_entry_is_encrypted(cur_) != 0;
  info.declared_size = archive_entry_size_is_set(cur_) ? archive_entry_size(cur_) : -1;
  return true;
}

Status ZipReader::read_data(const std::function<bool(const char*, size_t)>& sink) {
  if (!a_) return err("archive is not open");
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
    if (n < 0) return err(archive_error(a_));
    if (n == 0) return ok_status();
    if (!sink(buf, static_cast<size_t>(n))) return err("stopped");
  }
}

}  // namespace brivok::platform
