/*
 * Turns a local file into a data URL. read_file_as_data_url rejects missing or oversized files and
 * reads a bounded amount through read_bounded. It then picks the MIME type from the name with
 * data_url_mime and base64-encodes the bytes.
 */
#include "data/data_url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "core/text.hpp"
#include "platform/csp_hash.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

std::string data_url_mime(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A name without a dot, or whose only dot leads it (".png"), has no extension.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  // An extension that is not valid UTF-8 matches no key.
  if (sanitize_utf8(ext) != ext) return "application/octet-stream";
  // Every key is ASCII, and no non-ASCII letter lower-cases to one of their
  // letters, so ASCII lower-casing decides the same as full lower-casing.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  static const std::pair<const char*, const char*> kTable[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},    {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},      {"svg", "image/svg+xml"},  {"pdf", "application/pdf"},
      {"txt", "text/plain"},  {"md", "text/plain"},      {"csv", "text/csv"},       {"json", "application/json"},
  };
  // Example: "/x/Photo.JPG" gives ext "jpg" and so "image/jpeg".
  for (const auto& [e, mime] : kTable)
    if (ext == e) return mime;
  return "application/octet-stream";
}

namespace {

// Reads at most `limit` + 1 bytes, so a device or a growing file cannot
// exhaust memory.
Result<std::string> read_bounded(const std::string& path, std::uint64_t limit) {
  // Never blocks: a FIFO or device answers "not a regular file" at once.
  auto opened = platform::open_regular_file(path);
  if (!opened.ok()) return err(opened.error());
  const int fd = opened.value();
  std::string out;
  char buf[65536];
  // Reading stops once the text is longer than limit, so the caller sees an over-limit file by its
  // size without the rest being read.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(platform::errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file_as_data_url(const std::string& path, std::uint64_t max_bytes) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return err("File not found: " + escape_control_characters(path));
  // The size from stat rejects a large regular file before any read; other kinds report no useful
  // size and are left to the bounded read.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return err("File too large: " + escape_control_characters(path) + " (" + std::to_string(st.st_size) + " bytes, the limit is 64 MiB)");
  auto bytes = read_bounded(path, max_bytes);
  if (!bytes.ok()) return err("Failed to read " + escape_control_characters(path) + ": " + bytes.error());
  // Checked again after reading, since the file may have grown after stat or was not a regular
  // file.
  if (bytes->size() > max_bytes)
    return err("File too large: " + escape_control_characters(path) + " (" + std::to_string(bytes->size()) + " bytes, the limit is 64 MiB)");
  return "data:" + data_url_mime(path) + ";base64," + csp::base64(*bytes);
}

}  // namespace brivok
