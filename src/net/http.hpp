// The one reader of HTTP answers: every exchange of the program goes through
// here, over libcurl (whose handle never leaves net/http.cpp), with its bounds
// stated by the caller: how much of the answer is read and for how long.
// Only http and https; header checks; status reason phrases.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace brivok::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The bounds of one answer. A body longer than `max_body_bytes` fails the
// exchange (it is never read further); times in milliseconds, 0 for none.
// A request without a size bound, or without a time bound for the head and
// for the body, is refused before anything is sent.
struct ReadLimits {
  std::uint64_t max_body_bytes = 0;
  long total_ms = 0;  // connecting to the body's last byte
  long head_ms = 0;   // until the response head is complete
  long body_ms = 0;   // from the head to the body's last byte
  long idle_ms = 0;   // the longest wait for the next byte, head or body
};

// The bounds of each answer the program reads, in one place.
namespace limits {
inline constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
// A response head (status line and headers, redirects included).
inline constexpr std::uint64_t kMaxHeadBytes = 256 * kKiB;
// Held in memory: small JSON or text answers.
inline constexpr ReadLimits kBackupAnswer{.max_body_bytes = 16 * kMiB, .total_ms = 300'000};
inline constexpr ReadLimits kBackendHealth{.max_body_bytes = 1 * kMiB, .total_ms = 3'000};
inline constexpr ReadLimits kBackendShutdown{.max_body_bytes = 1 * kMiB, .total_ms = 3'000};
inline constexpr ReadLimits kDiagnostics{.max_body_bytes = 8 * kMiB, .total_ms = 6'000};
inline constexpr ReadLimits kPackageIndex{.max_body_bytes = 32 * kMiB, .total_ms = 10'000};
inline constexpr ReadLimits kUpdateManifest{.max_body_bytes = 1 * kMiB, .total_ms = 60'000};
// http_get_json; http_proxy_request with its own time-out in place of 15 s.
inline constexpr ReadLimits kTextAnswer{.max_body_bytes = 32 * kMiB, .head_ms = 15'000, .body_ms = 15'000};
// Streamed, never held whole: the loopback fetch and the HTTP plugin (an
// overall time-out of the page's call comes on top), downloads into files.
inline constexpr ReadLimits kLoopbackStream{.max_body_bytes = 1 * kGiB, .idle_ms = 600'000};
inline constexpr ReadLimits kDownload{.max_body_bytes = 1 * kGiB, .total_ms = 30'000};
inline constexpr ReadLimits kUpdateDownload{.max_body_bytes = 1 * kGiB, .idle_ms = 120'000};
}  // namespace limits

struct HttpRequest {
  HttpRequest(std::string url_, const ReadLimits& limits_) : url(std::move(url_)), limits(limits_) {}
  std::string method = "GET";  // sent as given
  std::string url;
  ReadLimits limits;
  HeaderList headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 0;  // 0: libcurl's default
  std::optional<std::string> user_agent;
  bool use_proxy = true;          // the environment's proxy settings
  bool follow_redirects = true;   // up to 10, http and https only
  const char* protocols = "http,https";
  long buffer_size = 0;  // receive buffer; 0: libcurl's default
  // Set from another thread to abort the exchange; it ends within about a
  // second even while it waits for the server (none: not abortable).
  std::shared_ptr<const std::atomic<bool>> abort;
};

struct HttpHead {
  long status = 0;
  HeaderList headers;  // as received, names and values trimmed
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// Callbacks of a streamed exchange. `on_head` runs once when the final
// response head is complete (before any body); `on_data` for every piece of
// the body as libcurl delivers it and answers false to stop the transfer.
struct StreamHandlers {
  std::function<void(const HttpHead&)> on_head;
  std::function<bool(const char*, size_t)> on_data;
};

// Runs the exchange within its limits. The error is the client's text, what
// failed for which URL: "error sending request for url (...): ..." before the
// head, "error decoding response body for url (...): ..." after it; a bound
// that is reached names itself ("response body larger than N bytes",
// "operation timed out: no data for 600 s"). `head_seen` tells whether the
// head arrived before a failure. A receiver that stops the transfer is no
// failure.
Status http_stream(const HttpRequest& req, const StreamHandlers& h, bool* head_seen = nullptr);
// The same, collecting the body.
Result<HttpResponse> http_perform(const HttpRequest& req);

// Tests only: divides every time bound (not below 1 s, connecting aside)
// and every body size bound by these factors, so that a test sees each bound
// reached within moments; error texts name the bounds in force. The program
// never calls it.
void scale_read_limits_for_tests(unsigned time_divisor, unsigned size_divisor);

// The host of a URL as the client parses it ("@" when the URL carries user
// information); none when it does not parse.
std::optional<std::string> url_host_as_parsed(const std::string& url);
bool url_parses(const std::string& url);

// "OK", "Not Found"...; empty for a code without a standard phrase.
std::string reason_phrase(long status);
// The client's error for a 4xx/5xx status: "HTTP status client error (404 Not Found) for url (...)".
std::string status_error_text(long status, const std::string& url);
// "HTTP {method} failed ({url}): ", the two shown as escape_control_characters
// writes them (both can be a caller's).
std::string request_failed_text(const std::string& method, const std::string& url);

// Header checks (RFC 9110 token name; value without CR, LF or NUL).
bool valid_header_name(const std::string& name);
bool valid_header_value(const std::string& value);

// Decodes a body as text by the charset of Content-Type (any charset iconv
// knows: GBK, GB18030, Shift_JIS, UTF-16, ...), UTF-8 when none is named or
// the charset is unknown; invalid sequences become U+FFFD.
std::string body_text(const HttpResponse& r);

// The value of a header (last occurrence, name compared ignoring case).
std::optional<std::string> header_value(const HeaderList& h, const std::string& name);

// Decodes a stream of byte pieces as UTF-8 text; a character cut at a piece
// boundary is carried over to the next piece.
class Utf8Carry {
 public:
  // Hands the well-formed text of the piece to `emit`, in one or more parts
  // (pointing into `data` when nothing had to be replaced).
  void feed(const char* data, size_t n, const std::function<void(const char*, size_t)>& emit);
  std::string feed(const char* data, size_t n);
  std::string finish();  // what is left: U+FFFD for a cut character

 private:
  std::string pending_;
};

// Appends the bytes as the inside of a JSON string (compact form: quotation
// mark, backslash and control characters escaped, everything else as is).
void json_escape_append(std::string& out, const char* p, size_t n);

}  // namespace brivok::net
