/*
 * Checks, repairs, trims and escapes UTF-8 text, with utf8_lead as the one rule for which lead
 * bytes start a well-formed sequence and what range their second byte may take. is_valid_utf8
 * skips ASCII runs 64, 16 or 8 bytes at a time before checking sequences one by one. sanitize_utf8
 * and escape_control_characters apply the same lead rule to replace or escape bad bytes.
 * trim_unicode_view decodes code points at both ends to drop white space.
 */
#include "core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brivok {

namespace {
// memcpy reads eight bytes at any alignment without breaking aliasing rules; the caller must make
// sure eight bytes remain.
std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// ANDed with eight bytes, nonzero exactly when one of them has its high bit set, that is, is not
// ASCII.
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// A well-formed sequence's length for its lead byte (0: no lead byte) and the
// range its second byte must fall in.
struct Utf8Lead {
  std::size_t len;
  unsigned char lo, hi;
};
// The second-byte ranges exclude overlong forms (E0 needs A0 and up, F0 needs 90 and up),
// surrogates (ED stops at 9F) and code points past U+10FFFF (F4 stops at 8F); C0, C1, F5 to FF and
// lone continuation bytes get len 0.
constexpr Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0x80, 0xBF};
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Four 16-byte loads are ORed so one movemask tells whether any of 64 bytes has its high bit
    // set; a block holding non-ASCII falls through to the 16- and 8-byte checks and then to one
    // sequence at a time.
    if (i + 64 <= n) {
      const auto* q = reinterpret_cast<const __m128i*>(s + i);
      __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                 _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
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
    const auto [len, lo, hi] = utf8_lead(c);
    // A sequence cut off by the end of the text is invalid; this bound is checked first, so p[i +
    // 1] and later bytes are never read past n.
    if (len == 0 || i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Picks the form by range: U+00E9 is below 0x800, so it becomes 0xC0 | 0x03 and 0x80 | 0x29, the
// bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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

std::string sanitize_utf8(std::string_view s) {
  // Each maximal ill-formed subpart becomes one U+FFFD: a sequence is cut at
  // the first byte that cannot continue it, and that byte starts afresh.
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const auto [len, lo, hi] = utf8_lead(c);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The second byte is tested against the lead's range and later ones as plain continuations; k
    // stops at the first failing byte, so E0 80 gives one U+FFFD for E0 and another for 80 as a
    // lone continuation, and a sequence cut off at the end gives one.
    size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char b = p[i + k];
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      if (!ok) break;
      ++k;
    }
    if (k == len) out.append(s, i, len);
    else out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}


namespace {

// The code points with the Unicode White_Space property, among them 09 to 0D, space, NEL, no-break
// space, U+2000 to U+200A and the line and paragraph separators.
bool is_ws(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at s[i]; len 0 when the bytes are not a
// well-formed sequence (such bytes are never white space).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte's top bits (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3,
  // 11110xxx 4); a stray continuation, F8 and up, or a sequence running past the end gives len 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 0;
    return 0;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 0;
      return 0;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

}  // namespace

std::string_view trim_unicode_view(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    char32_t c = decode_at(s, begin, len);
    if (len == 0 || !is_ws(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len = 0;
    char32_t c = decode_at(s, start, len);
    if (len == 0 || start + len != end || !is_ws(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Works on raw bytes without decoding: C0 controls and DEL are single bytes, and U+0080 to U+009F
// are always the two bytes C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

bool is_direction_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_format_character(char32_t c) {
  // General category Cf of Unicode 15.0, as ranges in ascending order.
  static constexpr char32_t kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  // The ranges are sorted, so the scan stops at the first range starting above c: U+200C falls in
  // {0x200B, 0x200F} and is true, while U+2010 passes it and stops at {0x202A, 0x202E} with false.
  for (const auto& r : kRanges) {
    if (c < r[0]) return false;
    if (c <= r[1]) return true;
  }
  return false;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

// "\u202e"; above U+FFFF as its UTF-16 pair ("\udb40\udc01"), as a JSON
// string writes it.
void append_u_escape(std::string& out, char32_t c) {
  // Above U+FFFF the surrogate pair is written: U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D and
  // 0xDC00 + 0x200 = 0xDE00; each escape has four lowercase hex digits, high nibble first.
  if (c > 0xFFFF) {
    append_u_escape(out, 0xD800 + ((c - 0x10000) >> 10));
    append_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    return;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

void append_x_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}
}  // namespace

std::string escape_control_characters(std::string_view text, ControlEscape form) {
  const bool plain = form == ControlEscape::Plain;
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '\\') {
      out += plain ? "\\\\" : "\\";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      if (plain) append_x_escape(out, c);
      else append_u_escape(out, c);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const auto [len, lo, hi] = utf8_lead(c);
      // A multibyte sequence passes only when it is whole and well-formed; otherwise just its lead
      // byte is escaped, and the next byte is examined afresh.
      bool whole = len != 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
      for (size_t k = 2; whole && k < len; ++k) whole = (p[i + k] & 0xC0) == 0x80;
      if (!whole) {
        if (plain) append_x_escape(out, c);
        else append_u_escape(out, 0xFFFD);
        ++i;
        continue;
      }
      // The lead's payload bits are masked by the sequence length (0xFF >> 3 = 0x1F for two bytes,
      // 0x0F for three, 0x07 for four), then six bits are added per continuation byte.
      char32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      if ((cp >= 0x80 && cp <= 0x9F) || is_direction_control(cp) || is_format_character(cp) || cp == 0x2028 ||
          cp == 0x2029)
        append_u_escape(out, cp);
      else out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace brivok
