/*
 * Checks that bytes are well-formed UTF-8 and encodes code points as UTF-8. The checker skips pure
 * ASCII in blocks of 64, 16 or 8 bytes, and decodes one multi-byte sequence at a time only where a
 * byte has its top bit set.
 */
#include "platform/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brivok::platform {

namespace {
std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The top bit of each of eight bytes: a word ANDed with this gives zero only when all eight bytes
// are below 0x80.
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
}  // namespace

bool is_valid_utf8(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 64 <= n) {
      const auto* q = reinterpret_cast<const __m128i*>(s + i);
      __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                 _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
      // movemask gathers the top bit of every byte of the four ORed vectors, so zero means all 64
      // bytes are ASCII.
      if (_mm_movemask_epi8(any) == 0) {
        i += 64;
        continue;
      }
    }
    if (i + 16 <= n &&
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) == 0) {
      i += 16;
      continue;
    }
#endif
    if (i + 8 <= n && (load8(s + i) & kHighs) == 0) {
      i += 8;
      continue;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi bound the second byte. E0 needs A0..BF, which excludes overlong three-byte forms.
    // ED stops at 9F, which excludes surrogates. F0 starts at 90, which excludes overlong
    // four-byte forms. F4 stops at 8F, which keeps to U+10FFFF. C0, C1 and F5..FF leave len at 0
    // and fail.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    // A sequence cut off by the end of the text fails here, before any byte past n is read.
    if (len == 0 || i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For example, U+20AC: 0x20AC>>12 = 2 gives E2, (0x20AC>>6)&0x3F = 0x02 gives 82, and
    // 0x20AC&0x3F = 0x2C gives AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace brivok::platform
