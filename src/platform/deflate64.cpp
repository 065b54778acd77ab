/*
 * Decodes a Deflate64 stream, which is Deflate with a 64 KiB window, a length code reaching 65538
 * and two more distance codes. Decoder::run reads block headers and dispatches to stored,
 * fixed-code or dynamic-code decoding. All decoding shares a 64-bit bit buffer filled from the
 * caller's ByteSource and one output buffer that keeps a window of history for back-references and
 * is drained to the ByteSink in batches. Reading past the input's end pads with counted zero bits,
 * so overruns are detected after the fact. crc32_update is an independent table-driven CRC-32.
 */
#include "platform/deflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace brivok::platform {

namespace {

constexpr std::size_t kWindow = 65536;
// 3 plus the 16 extra bits of the last length code: 3 + 65535 = 65538.
constexpr std::size_t kMaxMatch = 65538;
// Output buffer: history of one window plus room to batch output before the
// sink is called; a slide keeps the last window.
constexpr std::size_t kOutCap = 4 * kWindow + kMaxMatch;
// 4 * 65536 = 262144. A match begun just below this point ends by 262143 + 65538 = 327681, still
// inside kOutCap (327682).
constexpr std::size_t kFlushAt = kOutCap - kMaxMatch;
constexpr unsigned kTableBits = 15;  // the longest code

// Entry 28 has base 3 with 16 extra bits, so the longest match uses a single code.
constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kClenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code as a table indexed by the next 15 input bits
// (first bit lowest): (symbol << 4) | length, 0 where no code matches.
struct Huffman {
  // 2^15 = 32768 entries, one for every 15-bit lookahead. A valid entry is never 0 because its
  // length is at least 1.
  std::vector<std::uint16_t> table = std::vector<std::uint16_t>(1u << kTableBits);

  // False for an over-subscribed code. Incomplete codes are accepted; their
  // unused bit patterns decode as errors.
  bool build(const std::uint8_t* lengths, unsigned n) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    // Each length doubles the remaining code space and spends one unit per code. Lengths {1,1,1}
    // give 2 - 3 = -1 and are refused.
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
      left = left * 2 - static_cast<int>(count[len]);
      if (left < 0) return false;
    }
    unsigned next[16] = {};
    unsigned code = 0;
    // Zero-length symbols counted above must not shift the first code of length 1.
    count[0] = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    std::fill(table.begin(), table.end(), 0);
    for (unsigned sym = 0; sym < n; ++sym) {
      const unsigned len = lengths[sym];
      if (len == 0) continue;
      // Deflate sends Huffman codes first bit highest, while bits_ is read lowest bit first, so
      // the code is bit-reversed.
      unsigned c = next[len]++, rev = 0;
      for (unsigned i = 0; i < len; ++i) {
        rev = (rev << 1) | (c & 1);
        c >>= 1;
      }
      const auto entry = static_cast<std::uint16_t>((sym << 4) | len);
      // Every index whose low `len` bits equal the reversed code maps to this symbol, whatever the
      // following bits are.
      for (unsigned i = rev; i < (1u << kTableBits); i += 1u << len) table[i] = entry;
    }
    return true;
  }
};

class Decoder {
 public:
  // The source and sink are held by reference and must outlive run().
  Decoder(const ByteSource& src, const ByteSink& sink) : src_(src), sink_(sink), out_(kOutCap) {}

  Status run() {
    for (;;) {
      refill();
      const unsigned final_block = take(1);
      const unsigned type = take(2);
      if (overrun()) return err("unexpected end of stream");
      Status st = ok_status();
      if (type == 0) {
        st = stored();
      } else if (type == 1) {
        st = codes(fixed_lit(), fixed_dist());
      } else if (type == 2) {
        st = dynamic();
      } else {
        return err("invalid block type");
      }
      if (!st.ok()) return st;
      if (final_block) break;
    }
    // The final flush writes everything left without sliding the window.
    if (!flush(true)) return err(stopped_ ? "stopped" : "read error");
    return ok_status();
  }

 private:
  // ---- Input bits ----
  void refill() {
    // At least 57 bits remain after a refill. That covers the worst single step: a 15-bit code
    // with 16 extra bits, or nineteen 3-bit code-length fields.
    while (cnt_ <= 56) {
      if (in_pos_ == in_len_ && !fill()) {
        // Past the end: zero bits, counted so that using them is caught.
        pad_ += 8;
        cnt_ += 8;
        continue;
      }
      bits_ |= static_cast<std::uint64_t>(in_[in_pos_++]) << cnt_;
      cnt_ += 8;
    }
  }
  bool fill() {
    if (eof_) return false;
    // The source returns a byte count; 0 marks the end and a negative value a read error.
    const std::ptrdiff_t n = src_(in_.data(), in_.size());
    if (n <= 0) {
      eof_ = true;
      if (n < 0) read_error_ = true;
      return false;
    }
    in_pos_ = 0;
    in_len_ = static_cast<std::size_t>(n);
    return true;
  }
  unsigned take(unsigned n) {
    const auto v = static_cast<unsigned>(bits_ & ((std::uint64_t{1} << n) - 1));
    bits_ >>= n;
    cnt_ -= n;
    return v;
  }
  // Padding bits sit above all real bits. Once more bits are consumed than real ones remain, pad_
  // exceeds cnt_.
  bool overrun() const { return pad_ > cnt_; }
  Err end_error() const { return err(read_error_ ? "read error" : "unexpected end of stream"); }

  // ---- Output ----
  bool flush(bool all) {
    if (pos_ > flushed_) {
      // A sink returning false stops decoding with "stopped".
      if (!sink_(reinterpret_cast<const char*>(out_.data() + flushed_), pos_ - flushed_)) {
        stopped_ = true;
        return false;
      }
      flushed_ = pos_;
    }
    // Sliding keeps exactly one window (65536 bytes) of history, the farthest any distance can
    // reach.
    if (!all && pos_ >= kFlushAt) {
      std::memmove(out_.data(), out_.data() + pos_ - kWindow, kWindow);
      pos_ = flushed_ = kWindow;
    }
    return true;
  }
  Err flush_error() const { return err("stopped"); }

  // ---- Blocks ----
  Status stored() {
    take(cnt_ & 7);  // to the byte boundary
    // cnt_ is always a multiple of 8 after the alignment, so the lengths come whole from buffered
    // bytes.
    const unsigned len = take(16), nlen = take(16);
    if (overrun()) return end_error();
    if ((len ^ 0xffffu) != nlen) return err("invalid stored block lengths");
    std::size_t n = len;
    // Bytes already in the bit buffer are drained first; afterwards the rest is copied straight
    // from in_.
    while (n > 0 && cnt_ >= 8) {
      out_[pos_++] = static_cast<std::uint8_t>(take(8));
      if (overrun()) return end_error();
      ++produced_;
      --n;
    }
    while (n > 0) {
      if (in_pos_ == in_len_ && !fill()) return end_error();
      // Each copy is bounded by what is left of the block, of the input chunk and of the output
      // buffer.
      const std::size_t k = std::min({n, in_len_ - in_pos_, kOutCap - pos_});
      std::memcpy(out_.data() + pos_, in_.data() + in_pos_, k);
      pos_ += k;
      in_pos_ += k;
      n -= k;
      produced_ += k;
      if (pos_ >= kFlushAt && !flush(false)) return flush_error();
    }
    if (pos_ >= kFlushAt && !flush(false)) return flush_error();
    return ok_status();
  }

  Status dynamic() {
    refill();
    // Header fields: literal/length count (257–288), distance count (1–32) and code-length-code
    // count (4–19).
    const unsigned nlen = take(5) + 257, ndist = take(5) + 1, ncode = take(4) + 4;
    if (nlen > 286) return err("too many length symbols");
    std::uint8_t lengths[286 + 32] = {};
    std::uint8_t clen[19] = {};
    refill();
    // Up to 19 * 3 = 57 bits, exactly what refill guarantees.
    for (unsigned i = 0; i < ncode; ++i) clen[kClenOrder[i]] = static_cast<std::uint8_t>(take(3));
    if (overrun()) return end_error();
    Huffman cl;
    if (!cl.build(clen, 19)) return err("invalid code lengths set");
    unsigned i = 0;
    while (i < nlen + ndist) {
      refill();
      const std::uint16_t e = cl.table[bits_ & ((1u << kTableBits) - 1)];
      if (e == 0) return err("invalid code lengths set");
      take(e & 15);
      const unsigned sym = e >> 4;
      if (sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(sym);
      } else {
        unsigned rep = 0;
        std::uint8_t val = 0;
        // 16 repeats the previous length 3–6 times; 17 writes 3–10 zeros, and 18 writes 11–138
        // zeros.
        if (sym == 16) {
          if (i == 0) return err("invalid bit length repeat");
          val = lengths[i - 1];
          rep = 3 + take(2);
        } else if (sym == 17) {
          rep = 3 + take(3);
        } else {
          rep = 11 + take(7);
        }
        if (i + rep > nlen + ndist) return err("invalid bit length repeat");
        while (rep--) lengths[i++] = val;
      }
      if (overrun()) return end_error();
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) return err("invalid code -- missing end-of-block");
    if (!lit_.build(lengths, nlen)) return err("invalid literal/lengths set");
    if (!dist_.build(lengths + nlen, ndist)) return err("invalid distances set");
    return codes(lit_, dist_);
  }

  Status codes(const Huffman& lit, const Huffman& dist) {
    constexpr unsigned kMask = (1u << kTableBits) - 1;
    for (;;) {
      refill();
      const std::uint16_t e = lit.table[bits_ & kMask];
      // A zero entry means no code matched. When padding was consumed, the cause is reported as
      // the input's end.
      if (e == 0) return overrun() ? end_error() : err("invalid literal/length code");
      take(e & 15);
      if (overrun()) return end_error();
      const unsigned sym = e >> 4;
      if (sym < 256) {
        out_[pos_++] = static_cast<std::uint8_t>(sym);
        ++produced_;
      } else if (sym == 256) {
        break;
      } else {
        const unsigned li = sym - 257;
        if (li >= 29) return err("invalid literal/length code");
        const std::size_t len = kLenBase[li] + take(kLenExtra[li]);
        refill();
        const std::uint16_t d = dist.table[bits_ & kMask];
        if (d == 0) return overrun() ? end_error() : err("invalid distance code");
        take(d & 15);
        const unsigned ds = d >> 4;
        const std::size_t distance = kDistBase[ds] + take(kDistExtra[ds]);
        if (overrun()) return end_error();
        // produced_ counts all output, so a distance reaching before the first byte is refused.
        // The largest distance is 49153 + 16383 = 65536, exactly the kept window.
        if (distance > produced_) return err("invalid distance too far back");
        std::uint8_t* o = out_.data() + pos_;
        const std::uint8_t* from = o - distance;
        // Overlapping copies go byte by byte so the source repeats: distance 1 with length 5
        // writes the last byte five times.
        if (distance >= len) {
          std::memcpy(o, from, len);
        } else {
          for (std::size_t k = 0; k < len; ++k) o[k] = from[k];
        }
        pos_ += len;
        produced_ += len;
      }
      if (pos_ >= kFlushAt && !flush(false)) return flush_error();
    }
    return ok_status();
  }

  static const Huffman& fixed_lit() {
    // The fixed code is built once per process and shared by every decoder.
    static const Huffman h = [] {
      std::uint8_t l[288];
      for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      Huffman t;
      t.build(l, 288);
      return t;
    }();
    return h;
  }
  static const Huffman& fixed_dist() {
    static const Huffman h = [] {
      std::uint8_t l[32];
      std::fill(std::begin(l), std::end(l), 5);
      Huffman t;
      t.build(l, 32);
      return t;
    }();
    return h;
  }

  const ByteSource& src_;
  const ByteSink& sink_;
  std::array<std::uint8_t, 65536> in_{};
  std::size_t in_pos_ = 0, in_len_ = 0;
  bool eof_ = false, read_error_ = false, stopped_ = false;
  std::uint64_t bits_ = 0;
  unsigned cnt_ = 0, pad_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t pos_ = 0, flushed_ = 0;
  std::uint64_t produced_ = 0;
  Huffman lit_, dist_;
};

// Byte-at-a-time lookup table for the reflected CRC-32, one entry per byte value.
std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

}  // namespace

Status inflate64(const ByteSource& source, const ByteSink& sink) {
  // Kept on the heap because the decoder carries a 64 KiB input array inline.
  auto d = std::make_unique<Decoder>(source, sink);
  return d->run();
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
  static const auto table = make_crc_table();
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Inverting on entry and exit lets calls chain: starting from 0, updating with A then B equals
  // one call over A followed by B.
  crc = ~crc;
  for (std::size_t i = 0; i < len; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace brivok::platform
