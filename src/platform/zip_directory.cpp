/*
 * Locates the end record in the file's last bytes and follows a Zip64 locator when the 32-bit
 * totals are saturated. It then reads the whole central directory in one positioned read and
 * decodes each header into a ZipDirEntry. Saturated fields are widened from the Zip64 extra field,
 * and local offsets are moved by any data in front of the archive. zip_data_offset then uses one
 * such entry to find where its compressed data starts behind the local header. Both functions read
 * only through read_at, so the descriptor's file position is never used or changed.
 */
#include "platform/zip_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fsutil.hpp"

namespace brivok::platform {

namespace {

// Record signatures, compared against little-endian 32-bit reads at the start of each record.
constexpr std::uint32_t kEocdSig = 0x06054b50, kZip64LocSig = 0x07064b50, kZip64EocdSig = 0x06064b50,
                        kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;

// Little-endian decoders over raw bytes; the caller must have at least 2, 4 or 8 readable bytes at
// p.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Fills all len bytes starting at off, looping over short reads and retrying on EINTR; reaching
// end of file before len bytes gives "truncated archive".
Status read_at(int fd, std::uint64_t off, void* buf, std::size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text(errno));
    if (n == 0) return err("truncated archive");
    p += n;
    off += static_cast<std::uint64_t>(n);
    len -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace

Result<std::vector<ZipDirEntry>> read_zip_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < 22) return err("no end of central directory");
  // The end record is 22 fixed bytes followed by a comment of up to 65535 bytes, so it must lie
  // within this many final bytes; a smaller file is read whole.
  const std::uint64_t tail_len = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::string tail(tail_len, '\0');
  if (auto r = read_at(fd, file_size - tail_len, tail.data(), tail_len); !r.ok()) return err(r.error());
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::int64_t at = -1;
  // Scans backwards so the match nearest the end wins, and accepts a signature only if its stated
  // comment length fits within the bytes read; e.g. in a 100-byte tail, a candidate at 70 with
  // comment length 10 would end at 102 and is skipped.
  for (std::int64_t i = static_cast<std::int64_t>(tail_len) - 22; i >= 0; --i) {
    if (u32(t + i) == kEocdSig && static_cast<std::uint64_t>(i) + 22 + u16(t + i + 20) <= tail_len) {
      at = i;
      break;
    }
  }
  if (at < 0) return err("no end of central directory");
  const std::uint64_t eocd_pos = file_size - tail_len + static_cast<std::uint64_t>(at);
  const unsigned char* e = t + at;
  std::uint64_t count = u16(e + 10), cd_size = u32(e + 12), cd_offset = u32(e + 16);
  std::uint64_t cd_end = eocd_pos;
  // Any saturated value means the real values sit in the Zip64 end record; without a locator
  // directly in front of the end record, the 32-bit values are kept as they are.
  if (count == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) {
    if (eocd_pos >= 20) {
      unsigned char loc[20];
      if (read_at(fd, eocd_pos - 20, loc, 20).ok() && u32(loc) == kZip64LocSig) {
        const std::uint64_t z64 = u64(loc + 8);
        unsigned char rec[56];
        if (z64 + 56 > file_size || !read_at(fd, z64, rec, 56).ok() || u32(rec) != kZip64EocdSig)
          return err("invalid zip64 end of central directory");
        count = u64(rec + 32);
        cd_size = u64(rec + 40);
        cd_offset = u64(rec + 48);
        cd_end = z64;  // the Zip64 record follows the directory
      }
    }
  }
  // The directory is taken to end where the end record, or the Zip64 record, starts.
  if (cd_size > cd_end) return err("invalid central directory size");
  // Data in front of the archive (a stub) shifts every stored offset.
  const std::uint64_t cd_start = cd_end - cd_size;
  if (cd_offset > cd_start) return err("invalid central directory offset");
  // Example: cd_size 200 ending at 1300 gives cd_start 1100; a stored offset of 1000 then gives
  // shift 100, which is added to every local offset.
  const std::uint64_t shift = cd_start - cd_offset;
  std::string cd(cd_size, '\0');
  if (auto r = read_at(fd, cd_start, cd.data(), cd_size); !r.ok()) return err(r.error());
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  std::vector<ZipDirEntry> out;
  std::uint64_t pos = 0;
  // Stops at the first position without a central header signature or with fewer than 46 bytes
  // left; a walk that stops short is then caught by the count check below.
  while (pos + 46 <= cd_size && u32(p + pos) == kCentralSig) {
    const unsigned char* h = p + pos;
    const std::uint64_t nlen = u16(h + 28), xlen = u16(h + 30), clen = u16(h + 32);
    // The name, extra field and comment must all fit inside the directory that was read.
    if (pos + 46 + nlen + xlen + clen > cd_size) return err("truncated central directory");
    ZipDirEntry en;
    en.flags = u16(h + 8);
    en.method = u16(h + 10);
    en.crc = u32(h + 16);
    en.compressed_size = u32(h + 20);
    en.size = u32(h + 24);
    en.local_offset = u32(h + 42);
    en.name.assign(reinterpret_cast<const char*>(h + 46), nlen);
    // Zip64 extra field: the values whose 32-bit fields are saturated, in order.
    const unsigned char* x = h + 46 + nlen;
    // Walks the extra field's id/length blocks, stopping at the first one that overruns it.
    for (std::uint64_t xi = 0; xi + 4 <= xlen;) {
      const std::uint16_t id = u16(x + xi), len = u16(x + xi + 2);
      if (xi + 4 + len > xlen) break;
      if (id == 0x0001) {
        const unsigned char* v = x + xi + 4;
        std::uint64_t left = len;
        // Only fields holding 0xffffffff are replaced, in the fixed order size, compressed size,
        // offset, each taking the next 8 bytes; e.g. when only the offset is saturated, the
        // block's first 8 bytes are the offset. A block that is too short leaves the field
        // saturated.
        auto take = [&](std::uint64_t& field) {
          if (field != 0xffffffffu) return;
          if (left < 8) return;
          field = u64(v);
          v += 8;
          left -= 8;
        };
        take(en.size);
        take(en.compressed_size);
        take(en.local_offset);
      }
      xi += 4 + len;
    }
    // Applied after any Zip64 value is taken, so widened offsets are corrected too.
    en.local_offset += shift;
    out.push_back(std::move(en));
    pos += 46 + nlen + xlen + clen;
  }
  // A count of 0xffff that no Zip64 record replaced is not a real total, so the check is skipped
  // then.
  if (out.size() != count && count != 0xffff) return err("central directory entry count mismatch");
  return out;
}

// Reads the 30-byte local header; the data starts behind it plus the local name and extra lengths,
// which may differ from the central directory's.
Result<std::uint64_t> zip_data_offset(int fd, const ZipDirEntry& entry) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  unsigned char h[30];
  // Comparing before subtracting keeps the unsigned arithmetic from wrapping when an offset lies
  // past the end.
  if (entry.local_offset > file_size || file_size - entry.local_offset < 30 ||
      !read_at(fd, entry.local_offset, h, 30).ok() || u32(h) != kLocalSig)
    return err("invalid local file header");
  const std::uint64_t data = entry.local_offset + 30 + u16(h + 26) + u16(h + 28);
  // The whole compressed_size must fit between the data start and the end of file; e.g. a file of
  // 1000 bytes, data at 950 and 60 compressed bytes gives this error.
  if (data > file_size || file_size - data < entry.compressed_size) return err("truncated entry data");
  return data;
}

}  // namespace brivok::platform
