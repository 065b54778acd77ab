/*
 * Holds the embedded interface files as Brotli streams keyed by path and decompresses one only
 * when it is looked up. serve turns a request path into up to four candidate keys, answers with
 * the first one present, and picks a content type from the body's leading bytes or else from the
 * path's extension. HTML answers also get a policy header, built from the caller's directives plus
 * the shared and per-page script hashes registered through add_script_hash and add_page_hash.
 * local_asset_path separately checks a request path meant for local files. The Brotli and
 * percent-decoding helpers serve both paths.
 */
#include "platform/asset_table.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstring>

#include "core/path_check.hpp"

namespace brivok::assets {

// Only the view is stored, so no compressed bytes are copied. A second call with the same path
// replaces the first entry.
void AssetTable::add_file(std::string path, std::string_view stored) { files_[std::move(path)] = stored; }
void AssetTable::add_script_hash(std::string hash) { script_hashes_.push_back(std::move(hash)); }
// operator[] creates an empty list the first time a page is seen. Repeated hashes are kept, not
// merged.
void AssetTable::add_page_hash(std::string page, std::string hash) {
  page_hashes_[std::move(page)].push_back(std::move(hash));
}

// The stream is decoded again on every call; nothing is cached. A std::string key is built because
// files_ uses default hashing, while page_hashes_ (std::less<>) can be searched with the view
// directly.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = files_.find(std::string(key));
  if (it == files_.end()) return std::nullopt;
  return brotli_decode(it->second);
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page) const {
  // Shared hashes come first and the page's own after them. A page with no entry gets only the
  // shared list.
  std::vector<std::string> out = script_hashes_;
  auto it = page_hashes_.find(page);
  if (it != page_hashes_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::optional<std::string> brotli_decode(std::string_view stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t avail_in = stored.size();
  uint8_t buf[4096];
  BrotliDecoderResult r;
  // Each pass decodes at most 4096 bytes into buf and appends them. The loop repeats only while
  // the decoder reports a full buffer. A truncated stream stops with a needs-more-input result,
  // which fails the success test below and yields none.
  do {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string brotli_encode(std::string_view plain, int quality) {
  // BrotliEncoderMaxCompressedSize returns 0 when it cannot give a bound, hence the fallback
  // capacity.
  size_t cap = BrotliEncoderMaxCompressedSize(plain.size());
  if (cap == 0) cap = plain.size() + 1024;
  std::string out(cap, '\0');
  size_t n = cap;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    // A failed compression gives an empty string, not an error value.
    return {};
  }
  out.resize(n);
  return out;
}

// Example: "a%2Fb" gives "a/b". "%2" and "%zz" give none. '+' passes through unchanged.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after the '%'. For "ab%4" (size 4, i = 2), 4 >= 4 refuses it.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2*16 + 15 = 47, which is '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

bool starts(std::string_view b, std::string_view sig, size_t at = 0) {
  return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
}

// Only the last path segment is examined, so "a.b/c" has no extension. The result is lowercased so
// ".PNG" matches "png".
std::string extension_of(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

std::string content_type(std::string_view b, std::string_view request_path) {
  // Signatures are tested before the extension, so a PNG body requested as "x.txt" is answered as
  // image/png.
  if (starts(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(b, "\xff\xd8\xff")) return "image/jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
  if (starts(b, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts(b, "BM") && b.size() > 14) return "image/bmp";
  if (starts(b, "%PDF-")) return "application/pdf";
  if (starts(b, "wOF2")) return "font/woff2";
  if (starts(b, "wOFF")) return "font/woff";
  if (starts(b, std::string_view("\x00asm", 4))) return "application/wasm";

  static const std::pair<const char*, const char*> kByExt[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},           {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"map", "application/json"},   {"webmanifest", "application/manifest+json"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},        {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"pdf", "application/pdf"},    {"xml", "application/xml"},
  };
  std::string ext = extension_of(request_path);
  for (const auto& [e, type] : kByExt)
    if (ext == e) return type;
  // No extension at all (e.g. "about") gives text/html. An unlisted one (e.g. "x.bin") gives
  // application/octet-stream.
  return ext.empty() ? "text/html" : "application/octet-stream";
}

// Example: {("default-src",{"'self'"}),("script-src",{"blob:"})} with hashes {"'sha256-A'"} gives
// "default-src 'self'; script-src 'self' blob: 'sha256-A'". With no hashes, script-src is left as
// given.
std::string build_policy(const std::vector<std::pair<std::string, std::vector<std::string>>>& policy,
                         const std::vector<std::string>& hashes) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    std::vector<std::string> srcs = sources;
    if (name == "script-src" && !hashes.empty()) {
      if (std::find(srcs.begin(), srcs.end(), "'self'") == srcs.end()) srcs.insert(srcs.begin(), "'self'");
      srcs.insert(srcs.end(), hashes.begin(), hashes.end());
    }
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : srcs) out += " " + s;
  }
  return out;
}

std::optional<AssetResponse> serve(const AssetTable& table, std::string_view request_path,
                                   const std::vector<std::pair<std::string, std::vector<std::string>>>& policy) {
  std::string_view p = request_path;
  // Only one trailing '/' is dropped. A path that fails percent-decoding is used undecoded instead
  // of being refused.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p).value_or(std::string(p));
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);

  // Example: "/docs/" gives path "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
  // "/index.html". The last candidate means any path answers with the index page when it exists.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = table.get(key);
    if (!bytes) continue;
    AssetResponse r;
    r.file = key;
    // The type is judged from the decoded request path, not the key. "/about" served by
    // "/about.html" has no extension and so gets text/html.
    r.content_type = content_type(*bytes, path);
    // Only keys ending in ".html" get a policy, and the hashes looked up are those registered for
    // that exact key.
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0)
      r.csp = build_policy(policy, table.csp_hashes(key));
    r.body = std::move(*bytes);
    return r;
  }
  return std::nullopt;
}

LocalPath local_asset_path(std::string_view request_path) {
  LocalPath out;
  // Decoding comes first, so "%2E%2E/x" is checked as "../x" and refused.
  auto decoded = percent_decode(request_path);
  if (!decoded) {
    out.error = "invalid percent-encoding in path";
    return out;
  }
  std::string p = *decoded;
  // "%00" and the other encoded controls would end or bend the path for the system.
  if (!is_path_text(p)) {
    out.error = path_text_refusal(p);
    return out;
  }
  // Any ".." component is refused, whatever it would resolve to.
  size_t start = 0;
  // Components are split on '/'. Only one that is exactly ".." is refused: "..." and "..a" pass,
  // and "a/.." is caught as the last component.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) {
      out.error = "cannot traverse directory, rewrite the path without the use of `../`";
      return out;
    }
    start = end + 1;
  }
  // "a/b" becomes "/a/b". error stays empty on success.
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  out.path = p;
  return out;
}

}  // namespace brivok::assets
