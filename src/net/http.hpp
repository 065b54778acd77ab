// HTTP over libcurl for the commands: one easy handle per request, only http
// and https, header checks, status reason phrases.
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

struct HttpRequest {
  std::string method = "GET";  // sent as given
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 0;  // 0: libcurl's default
  long total_timeout_ms = 0;    // 0: none
  // Separate bounds for the request up to its response head and for the
  // reading of the body after it (0: none).
  long head_timeout_ms = 0;
  long body_timeout_ms = 0;
  std::optional<std::string> user_agent;
  bool use_proxy = true;          // the environment's proxy settings
  bool follow_redirects = true;   // up to 10, http and https only
  const char* protocols = "http,https";
  long buffer_size = 0;  // receive buffer; 0: libcurl's default
  // http_perform: a body longer than this fails the exchange (0: no bound).
  std::uint64_t max_body_bytes = 0;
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

// Runs the exchange. The error text is the client's: what failed, for which
// URL. `head_seen` tells whether the head arrived before a failure.
Status http_stream(const HttpRequest& req, const StreamHandlers& h, bool* head_seen = nullptr);
// Collects the whole body; beyond `max_body_bytes` it fails with "error
// decoding response body for url (...): response body larger than N bytes".
Result<HttpResponse> http_perform(const HttpRequest& req);

// "OK", "Not Found"...; empty for a code without a standard phrase.
std::string reason_phrase(long status);
// The client's error for a 4xx/5xx status: "HTTP status client error (404 Not Found) for url (...)".
std::string status_error_text(long status, const std::string& url);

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

// Makes sure libcurl is initialised once for the process.
void ensure_curl_global();

}  // namespace brivok::net
