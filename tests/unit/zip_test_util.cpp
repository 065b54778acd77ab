/*
 * Reads ZIP files into in-memory entries and writes entry lists out as ZIP files using libarchive.
 * read_zip walks the headers in archive order and records each entry's name, kind and full
 * contents. zip_names reduces that result to the names alone. write_zip builds one header per item
 * with fixed permissions by kind.
 */
#include "zip_test_util.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace brivok::test {

std::vector<ZipItem> read_zip(const std::filesystem::path& path) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  // The reader is freed before throwing so the handle does not leak, and a null error string
  // becomes "?".
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
    std::string e = archive_error_string(a) ? archive_error_string(a) : "?";
    archive_read_free(a);
    throw std::runtime_error("open " + path.string() + ": " + e);
  }
  std::vector<ZipItem> out;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are tolerated, and only codes below ARCHIVE_WARN abort the read.
    if (rc < ARCHIVE_WARN) {
      std::string msg = archive_error_string(a) ? archive_error_string(a) : "?";
      archive_read_free(a);
      throw std::runtime_error("read " + path.string() + ": " + msg);
    }
    ZipItem item;
    const char* n = archive_entry_pathname_utf8(e);
    // Falls back to the locale-encoded pathname when no UTF-8 form exists.
    item.name = n ? n : archive_entry_pathname(e);
    // Any other file type keeps the default File kind.
    if (archive_entry_filetype(e) == AE_IFDIR) item.kind = ZipItem::Dir;
    if (archive_entry_filetype(e) == AE_IFLNK) item.kind = ZipItem::Symlink;
    char buf[65536];
    la_ssize_t got;
    while ((got = archive_read_data(a, buf, sizeof buf)) > 0) item.data.append(buf, static_cast<size_t>(got));
    if (got < 0) {
      archive_read_free(a);
      throw std::runtime_error("data of " + item.name);
    }
    out.push_back(std::move(item));
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> zip_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (auto& i : read_zip(path)) names.push_back(i.name);
  return names;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("create " + path.string());
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    if (it.kind == ZipItem::Dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      // A size of zero declares that the entry carries no data, which also holds for symlinks.
      archive_entry_set_size(e, 0);
    } else if (it.kind == ZipItem::Symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, it.link_target.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    }
    if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error("header " + it.name);
    // Bytes follow only a successful header and match the size declared above, so empty files need
    // no data call.
    if (it.kind == ZipItem::File && !it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace brivok::test
