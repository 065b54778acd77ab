/*
 * Produces Content-Security-Policy hash sources for scripts. Bytes are first reduced from CRLF to
 * LF line ends, then hashed with libsodium's SHA-256, then base64-encoded and wrapped in quotes.
 * inline_scripts pulls the bodies of script elements that have no src attribute from a page, using
 * a case-insensitive text scan rather than a full HTML parser.
 */
#include "platform/csp_hash.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace brivok::csp {

std::string normalize_newlines(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Only a CR followed by LF is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(bytes[i]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each 3 bytes become 4 characters. Leftovers are padded: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string script_hash(std::string_view bytes) {
  std::string text = normalize_newlines(bytes);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The 32-byte digest gives 44 base64 characters, including one '='.
  return "'sha256-" + base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when the attribute list of a start tag names `attr`.
bool has_attribute(std::string_view attrs, std::string_view attr) {
  // `attr` must be lowercase. A match needs whitespace before it and '=', '>', '/', whitespace or
  // the end after it, so " src=" matches while "data-src" and "srcset" do not.
  std::string a = lower(attrs);
  size_t pos = 0;
  while ((pos = a.find(attr, pos)) != std::string::npos) {
    bool start_ok = pos > 0 && std::isspace(static_cast<unsigned char>(a[pos - 1]));
    size_t end = pos + attr.size();
    bool end_ok = end >= a.size() || a[end] == '=' || a[end] == '>' || a[end] == '/' ||
                  std::isspace(static_cast<unsigned char>(a[end]));
    if (start_ok && end_ok) return true;
    pos = end;
  }
  return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t pos = 0;
  // Searching the lowercased copy finds "<SCRIPT" too. Its offsets equal the original's because
  // tolower maps byte to byte.
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t after = pos + 7;
    // "<scripts" or "<script-x" is not a script tag and is skipped.
    if (after < low.size() && !(std::isspace(static_cast<unsigned char>(low[after])) || low[after] == '>')) {
      pos = after;
      continue;
    }
    size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::string_view attrs = html.substr(after, tag_end - after);
    size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    // The body is cut from the original text, so its case and bytes are exactly what gets hashed.
    if (!has_attribute(attrs, "src")) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    // 8 is the length of "</script", so the next search starts after the closing tag.
    pos = close + 8;
  }
  return out;
}

}  // namespace brivok::csp
