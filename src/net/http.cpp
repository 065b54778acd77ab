/*
 * Implements HTTP exchanges on libcurl, plus the text helpers used on their results. http_stream
 * validates the request, configures one easy handle and points the header, body and progress
 * callbacks at an Exchange record on its stack. Those callbacks track head and body progress,
 * enforce the ReadLimits (shrunk by the test divisors) and report why a transfer stopped, which
 * becomes the returned Status. http_perform buffers a whole response on top of it, and body_text
 * turns a buffered body into UTF-8 by its declared charset. json_escape_append and Utf8Carry
 * prepare streamed pieces for JSON output without splitting a multi-byte character.
 */
#include "net/http.hpp"

#include <iconv.h>

#include <cerrno>
#include <optional>

#include <curl/curl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/fsutil.hpp"
#include "core/text.hpp"

namespace brivok::net {

namespace {

// call_once makes curl_global_init run exactly once, even when several threads make their first
// request at the same moment; every entry point that touches curl calls this first.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Both divisors are set only by scale_read_limits_for_tests; 1 leaves limits as given, and being
// atomic lets transfers on other threads read a change.
std::atomic<unsigned> g_time_divisor{1}, g_size_divisor{1};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim_ows(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A non-positive value means no bound and passes unchanged; otherwise the divided value is floored
// at min(ms, 1000). Example with divisor 100: 15000 gives max(1000, 150) = 1000, while 250 gives
// max(250, 2) = 250.
long scaled_ms(long ms) {
  if (ms <= 0) return ms;
  return std::max(std::min(ms, 1000L), ms / static_cast<long>(g_time_divisor.load()));
}

// "15 s", "250 ms".
std::string duration_text(long ms) {
  // Whole seconds print as seconds: 15000 gives "15 s", 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The bounds in force for one exchange.
ReadLimits effective(const ReadLimits& l) {
  ReadLimits e = l;
  // Floored at 1 so a divided size never reaches 0; with divisor 1024, 8 MiB becomes 8192 bytes.
  e.max_body_bytes = std::max<std::uint64_t>(1, l.max_body_bytes / g_size_divisor.load());
  e.total_ms = scaled_ms(l.total_ms);
  e.head_ms = scaled_ms(l.head_ms);
  e.body_ms = scaled_ms(l.body_ms);
  e.idle_ms = scaled_ms(l.idle_ms);
  return e;
}

// An answer counts as bounded only with a size limit and some time limit: total or idle time alone
// suffice, but head time needs body time too, since a head-only limit would let a body stream
// forever.
bool bounded(const ReadLimits& l) {
  if (l.max_body_bytes == 0) return false;
  if (l.total_ms > 0 || l.idle_ms > 0) return true;
  return l.head_ms > 0 && l.body_ms > 0;
}

enum class Bound { None, HeadTime, BodyTime, Idle, HeadSize, BodySize };

using Clock = std::chrono::steady_clock;

// Per-transfer state shared by all three callbacks through their user pointer; it lives on
// http_stream's stack and is valid only during curl_easy_perform.
struct Exchange {
  const HttpRequest* req = nullptr;
  const StreamHandlers* h = nullptr;
  ReadLimits lim;
  HttpHead head;
  bool head_done = false;
  bool stopped_by_receiver = false;
  Bound reached = Bound::None;
  std::uint64_t head_bytes = 0, body_bytes = 0;
  CURL* curl = nullptr;
  Clock::time_point start, head_at, last_byte;
};

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// libcurl calls this periodically, and any nonzero return aborts the transfer. The abort flag is
// checked first; once a bound is recorded it keeps answering 1. Head time counts from start until
// a final head, body time from head_at, and idle time from the last byte in either phase.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  const auto& r = *x->req;
  if (r.abort && r.abort->load()) return 1;
  if (x->reached != Bound::None) return 1;
  const ReadLimits& l = x->lim;
  if (!x->head_done && l.head_ms > 0 && elapsed_ms(x->start) > l.head_ms) x->reached = Bound::HeadTime;
  else if (x->head_done && l.body_ms > 0 && elapsed_ms(x->head_at) > l.body_ms) x->reached = Bound::BodyTime;
  else if (l.idle_ms > 0 && elapsed_ms(x->last_byte) > l.idle_ms) x->reached = Bound::Idle;
  return x->reached != Bound::None ? 1 : 0;
}

// Called for every header line of every response, interim and redirect ones included; returning
// anything but len aborts the transfer. The head-size count is never reset, so it covers all heads
// of one exchange together.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->last_byte = Clock::now();
  x->head_bytes += len;
  if (x->head_bytes > limits::kMaxHeadBytes) {
    x->reached = Bound::HeadSize;
    return 0;
  }
  std::string line(data, len);
  // The blank line closes a head. A 1xx code is an interim response whose headers are dropped;
  // otherwise the head is final. With redirects followed, each 3xx head also reaches on_head here,
  // and body_bytes restarts for the new response.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code / 100 == 1) {  // informational: the real head follows
      x->head.headers.clear();
      return len;
    }
    x->head.status = code;
    x->head_done = true;
    x->head_at = Clock::now();
    x->body_bytes = 0;
    if (x->h->on_head) x->h->on_head(x->head);
    return len;
  }
  // A new status line begins another response, so previous headers go and head_done drops back;
  // the head-time bound, still measured from start, applies again.
  if (line.rfind("HTTP/", 0) == 0) {  // status line of a (next) response
    x->head.headers.clear();
    x->head_done = false;
    return len;
  }
  auto colon = line.find(':');
  // Lines with no colon or an empty name carry no header and are skipped.
  if (colon == std::string::npos || colon == 0) return len;
  x->head.headers.emplace_back(trim_ows(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (!len) return 0;
  x->last_byte = Clock::now();
  if (x->req->abort && x->req->abort->load()) return CURL_WRITEFUNC_ERROR;
  // Checked before counting: with a limit of 100, pieces of 60 then 50 give 110 > 100, so the
  // second piece is never delivered.
  if (x->body_bytes + len > x->lim.max_body_bytes) {
    x->reached = Bound::BodySize;
    return CURL_WRITEFUNC_ERROR;
  }
  x->body_bytes += len;
  // A receiver that answers false stops the transfer; the flag lets http_stream report this as
  // success rather than a write error.
  if (x->h->on_data && !x->h->on_data(data, len)) {
    x->stopped_by_receiver = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // A receiver that makes the transfer wait (a page reading slowly) is no
  // silence of the server.
  x->last_byte = Clock::now();
  return len;
}

// What a reached bound says after "for url (...): ".
std::string bound_text(const Exchange& x) {
  switch (x.reached) {
    case Bound::HeadTime: return "operation timed out: no response within " + duration_text(x.lim.head_ms);
    case Bound::BodyTime: return "operation timed out: body not complete within " + duration_text(x.lim.body_ms);
    case Bound::Idle: return "operation timed out: no data for " + duration_text(x.lim.idle_ms);
    case Bound::HeadSize: return "response head larger than " + std::to_string(limits::kMaxHeadBytes) + " bytes";
    case Bound::BodySize: return "response body larger than " + std::to_string(x.lim.max_body_bytes) + " bytes";
    case Bound::None: break;
  }
  return {};
}

}  // namespace

// Clamped to at least 1 so the divisions in effective and scaled_ms never divide by zero.
void scale_read_limits_for_tests(unsigned time_divisor, unsigned size_divisor) {
  g_time_divisor = std::max(1u, time_divisor);
  g_size_divisor = std::max(1u, size_divisor);
}

std::optional<std::string> url_host_as_parsed(const std::string& url) {
  ensure_curl_global();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = std::string(h);
    curl_free(h);
    char* user = nullptr;
    if (curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK && user) host = std::string("@");
    curl_free(user);
  }
  curl_url_cleanup(u);
  return host;
}

bool url_parses(const std::string& url) {
  ensure_curl_global();
  CURLU* u = curl_url();
  bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// Allows only token characters: ASCII letters, digits and the listed symbols. The c < 0x80 test
// keeps locale-dependent isalnum from admitting high bytes, and "&& c" is needed because strchr
// finds the string's terminator when c is 0.
bool valid_header_name(const std::string& name) {
  if (name.empty()) return false;
  static const char* extra = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) continue;
    if (std::strchr(extra, c) && c) continue;
    return false;
  }
  return true;
}

// Rejects CR, LF, NUL, DEL and every other control byte except tab, so a value cannot start a new
// header line; bytes of 0x80 and above pass.
bool valid_header_value(const std::string& value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0 || c == 0x7F) return false;
    if (c < 0x20 && c != '\t') return false;
  }
  return true;
}

// All validation happens before a handle is created. head_seen reports whether a final head
// arrived even when the call fails, so a caller can tell an error before the head from one during
// the body.
Status http_stream(const HttpRequest& req, const StreamHandlers& h, bool* head_seen) {
  ensure_curl_global();
  if (head_seen) *head_seen = false;
  // The URL as the caller sent it, shown safely.
  auto for_url = [&] { return " for url (" + escape_control_characters(req.url) + "): "; };
  if (!bounded(req.limits)) return err("builder error" + for_url() + "the answer has no bound");
  for (const auto& [k, v] : req.headers) {
    if (!valid_header_name(k)) return err("builder error" + for_url() + "invalid HTTP header name");
    if (!valid_header_value(v)) return err("builder error" + for_url() + "invalid HTTP header value");
  }
  CURL* c = curl_easy_init();
  if (!c) return err("builder error: cannot create a transfer");
  Exchange x;
  x.req = &req;
  x.h = &h;
  x.curl = c;
  x.lim = effective(req.limits);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols);
  // The redirect protocol list equals the request's, so a followed redirect cannot switch to
  // another scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols);
  // Keeps libcurl from using signals, which would be unsafe when transfers run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // Enabling progress is what makes libcurl call on_progress, which carries the abort flag and the
  // head, body and idle bounds.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  // An empty proxy string disables proxies entirely, including those named in environment
  // variables.
  if (!req.use_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (req.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  if (x.lim.total_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, x.lim.total_ms);
  if (req.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent->c_str());
  if (req.buffer_size > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, req.buffer_size);

  bool has_content_type = false;
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : req.headers) {
    if (lower(k) == "content-type") has_content_type = true;
    // In libcurl "Name:" would remove the header, so an empty value must be written as "Name;".
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    hl = curl_slist_append(hl, line.c_str());
  }
  if (req.body) {
    // "Content-Type:" removes the form type libcurl otherwise adds for POSTFIELDS, and "Expect:"
    // stops it waiting for a 100-continue before sending the body.
    if (!has_content_type) hl = curl_slist_append(hl, "Content-Type:");
    hl = curl_slist_append(hl, "Expect:");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // POSTFIELDS does not copy the data, so req's body must outlive curl_easy_perform, which holds
    // here because req is borrowed for the whole call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);

  // last_byte starts at start, so the idle bound also covers the wait for the first byte.
  x.start = x.last_byte = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  long os_errno = 0;
  // Read before cleanup, while the handle still holds the transfer's socket error.
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  if (head_seen) *head_seen = x.head_done;
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  // The prefix depends on whether a final head had arrived: before it the failure is in sending,
  // after it in the body.
  const std::string what = x.head_done ? "error decoding response body" : "error sending request";
  // A recorded bound wins over libcurl's own code, which for these aborts only says the callback
  // or write stopped.
  if (x.reached != Bound::None) return err(what + for_url() + bound_text(x));
  if (rc == CURLE_OK || x.stopped_by_receiver) return ok_status();
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A refused connection gets the system's reason appended to libcurl's text.
  if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) detail += ": " + std::string(std::strerror(static_cast<int>(os_errno)));
  return err(what + for_url() + detail);
}

// Buffers the whole exchange; on_head clears the body, so only the last response's body is kept
// when redirects are followed.
Result<HttpResponse> http_perform(const HttpRequest& req) {
  HttpResponse r;
  StreamHandlers h;
  h.on_head = [&](const HttpHead& head) {
    r.head = head;
    r.body.clear();
  };
  h.on_data = [&](const char* d, size_t n) {
    r.body.append(d, n);
    return true;
  };
  auto st = http_stream(req, h);
  if (!st.ok()) return err(st.error());
  return r;
}

// Answers "" for any code not listed, which status_error_text shows as unknown.
std::string reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// 500 and above count as server errors, everything else as client errors. Example: 404 gives "HTTP
// status client error (404 Not Found) for url (...)", while 599 gives "(599 <unknown status
// code>)".
std::string status_error_text(long status, const std::string& url) {
  std::string kind = status >= 500 ? "HTTP status server error" : "HTTP status client error";
  std::string phrase = reason_phrase(status);
  return kind + " (" + std::to_string(status) + (phrase.empty() ? " <unknown status code>" : " " + phrase) +
         ") for url (" + escape_control_characters(url) + ")";
}

std::string request_failed_text(const std::string& method, const std::string& url) {
  return "HTTP " + escape_control_characters(method) + " failed (" + escape_control_characters(url) + "): ";
}

// Names compare case-insensitively and the last matching header wins.
std::optional<std::string> header_value(const HeaderList& h, const std::string& name) {
  std::optional<std::string> v;
  std::string n = lower(name);
  for (const auto& [k, val] : h)
    if (lower(k) == n) v = val;
  return v;
}

namespace {

// `bytes` in `charset` as UTF-8, every undecodable sequence replaced by
// U+FFFD; none when iconv does not know the charset.
std::optional<std::string> decode_with_iconv(const std::string& bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Room for a moderate growth from multi-byte output; the string still grows if more is needed.
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    // E2BIG only means the buffer filled; its output was appended above, so conversion just
    // continues.
    if (errno == E2BIG) continue;
    // An illegal sequence gets one U+FFFD and conversion resumes one byte later; a sequence cut at
    // the end gets one U+FFFD and ends the loop.
    out += "\xEF\xBF\xBD";  // EILSEQ: skip one byte; EINVAL: a cut sequence at the end
    if (errno == EINVAL) break;
    ++in;
    --in_left;
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);  // shift sequences of stateful charsets
  out.append(buf, static_cast<size_t>(o - buf));
  ::iconv_close(cd);
  return out;
}

}  // namespace

// Takes the charset parameter of Content-Type, lower-cased, cut at ';', trimmed and unquoted.
// Latin-1 names and us-ascii map byte by byte: a byte below 0x80 stays, a higher one becomes two
// bytes, so 0xE9 gives C3 A9. Other named charsets go through iconv. Empty, UTF-8 or charsets
// iconv does not know fall back to sanitize_utf8.
std::string body_text(const HttpResponse& r) {
  std::string charset;
  if (auto ct = header_value(r.head.headers, "content-type")) {
    std::string l = lower(*ct);
    auto p = l.find("charset=");
    if (p != std::string::npos) {
      charset = l.substr(p + 8);
      charset = charset.substr(0, charset.find(';'));
      charset = trim_ows(charset);
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii") {
    std::string out;
    out.reserve(r.body.size());
    for (unsigned char c : r.body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto text = decode_with_iconv(r.body, charset)) return *text;
  }
  return sanitize_utf8(r.body);
}

namespace {
// Length of a sequence by its lead byte; 1 for bytes that cannot lead.
size_t seq_len(unsigned char b) {
  // Lead bytes C2–DF start 2 bytes, E0–EF 3 and F0–F4 4; C0, C1, F5 and above and continuation
  // bytes count as 1.
  return b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
}

// Where an incomplete sequence at the end of [p, p+n) starts (n when none).
size_t incomplete_tail(const char* p, size_t n) {
  // Walks back over continuation bytes to the lead byte. If the lead needs more bytes than remain,
  // the cut goes there. Example: "ab" followed by E2 82 has n = 4, and the lead E2 at back = 2
  // needs 3, so the answer is 2. A complete E2 82 AC at the end answers n.
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char b = static_cast<unsigned char>(p[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    return seq_len(b) > back ? n - back : n;
  }
  return n;
}

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
// A byte of x is zero.
inline bool has_zero(std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; }
}  // namespace


// Appends s as JSON string content: quote, backslash and bytes below 0x20 are escaped, everything
// else, DEL and bytes of 0x80 and above included, is copied unchanged. Plain bytes gather into a
// run [run, i) that is copied in one append; 64-, 16- and 8-byte blocks with no special byte are
// skipped whole.
void json_escape_append(std::string& out, const char* s, size_t n) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + n + 16);
  size_t i = 0, run = 0;
  auto flush = [&] {
    if (i > run) out.append(s + run, i - run);
  };
#if defined(__SSE2__)
  const __m128i ctl_max = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
  auto special16 = [&](const char* at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // The unsigned min with 0x1F equals the byte only when the byte is at most 0x1F, which marks
    // control bytes.
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, ctl_max), v),
                        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)));
  };
#endif
  while (i < n) {
#if defined(__SSE2__)
    if (i + 64 <= n) {
      __m128i any = _mm_or_si128(_mm_or_si128(special16(s + i), special16(s + i + 16)),
                                 _mm_or_si128(special16(s + i + 32), special16(s + i + 48)));
      if (_mm_movemask_epi8(any) == 0) {
        i += 64;
        continue;
      }
    }
    if (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i special = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, ctl_max), v),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)));
      int mask = _mm_movemask_epi8(special);
      if (mask == 0) {
        i += 16;
        continue;
      }
      // Advances to the first special byte of the block; the bytes before it join the run, and the
      // 8-byte test then fails because it includes that byte.
      i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    if (i + 8 <= n) {
      std::uint64_t v = load8(s + i);
      // No byte below 0x20 (ignoring bytes >= 0x80, which are never escaped),
      // no quotation mark, no backslash: copy the word as part of the run.
      std::uint64_t ctl = (v - 0x2020202020202020ull) & ~v & kHighs;
      if (!ctl && !has_zero(v ^ 0x2222222222222222ull) && !has_zero(v ^ 0x5C5C5C5C5C5C5C5Cull)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The pending run must be written before the escape so output keeps the input order.
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
    // The next run starts just after the escaped byte.
    run = i;
  }
  flush();
}

// Emits only complete characters and keeps an incomplete tail in pending_ for the next call.
// Example: a piece "a" E2 82 emits "a" and keeps E2 82; a next piece starting with AC supplies the
// one missing byte, and the completed three-byte sequence is emitted before the rest.
void Utf8Carry::feed(const char* data, size_t n, const std::function<void(const char*, size_t)>& emit) {
  if (!pending_.empty()) {
    // Complete the character cut at the end of the last piece first.
    size_t need = seq_len(static_cast<unsigned char>(pending_[0])) - pending_.size();
    size_t k = 0;
    while (k < need && k < n && (static_cast<unsigned char>(data[k]) & 0xC0) == 0x80) ++k;
    pending_.append(data, k);
    data += k;
    n -= k;
    // Without enough continuation bytes and with more data following, the held sequence is broken
    // and sanitize_utf8 repairs it before it is emitted.
    if (k < need && n == 0) return;  // still incomplete: wait for more
    std::string head = sanitize_utf8(pending_);
    pending_.clear();
    emit(head.data(), head.size());
  }
  size_t cut = incomplete_tail(data, n);
  // Valid text is emitted in place, without the copy that repair needs.
  if (is_valid_utf8(std::string_view(data, cut))) {
    if (cut) emit(data, cut);
  } else {
    std::string fixed = sanitize_utf8(std::string(data, cut));
    emit(fixed.data(), fixed.size());
  }
  // The incomplete tail, or nothing, waits in pending_ for the next piece.
  pending_.assign(data + cut, n - cut);
}

std::string Utf8Carry::feed(const char* data, size_t n) {
  std::string out;
  feed(data, n, [&](const char* p, size_t len) { out.append(p, len); });
  return out;
}

// At end of stream a still-incomplete tail can never be completed, so it goes through
// sanitize_utf8; clearing pending_ lets the carry be reused.
std::string Utf8Carry::finish() {
  std::string out = sanitize_utf8(pending_);
  pending_.clear();
  return out;
}

}  // namespace brivok::net
