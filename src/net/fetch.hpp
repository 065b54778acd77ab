// backend_fetch: a request to the local backend whose answer is the response
// head; the body follows as channel messages, piece by piece.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/http.hpp"
#include "core/json.hpp"

namespace brivok::net {

inline constexpr const char* kLocalOnlyText = "backend_fetch only allows localhost URLs";

struct FetchRequest {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeout_secs;
};

// Sends one message (compact JSON); false once the page's side is gone.
using MessageSink = std::function<bool(const std::string& message)>;

// "http://127.0.0.1" or "http://localhost" first, and a host of exactly one
// of the two when the URL parses.
bool local_fetch_url_allowed(const std::string& url);

// The response headers as answered: names lower-cased, values kept only when
// every byte is a tab or visible ASCII (else ""), the last occurrence wins.
json normalise_fetch_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// The chunk message for a piece of text, byte for byte the compact JSON form.
std::string chunk_message(const std::string& text);

// Channel messages of backend_fetch, built through the JSON writer.
std::string fetch_chunk_message(const std::string& text);
std::string fetch_done_message();
std::string fetch_error_message(const std::string& message);

// The loopback request as backend_fetch sends it: method GET/POST/PUT/PATCH/
// DELETE (else GET), no proxy, no redirects, http only, large receive pieces;
// the body bounded per call (limits::kLoopbackStream, with `timeout_secs` as
// the overall time-out when given).
// Error: kLocalOnlyText for a URL that does not qualify.
Result<HttpRequest> loopback_request(const FetchRequest& req);

// Opens the page's byte stream for a body once the head has arrived: a
// stream socket (or pipe) that takes the raw body bytes, or -1 when the page
// has none (the body then goes as chunk messages).
using BodyPipeOpener = std::function<int()>;

// Performs the request and answers {"status", "headers"} once the head has
// arrived; a detached thread then streams the body to `sink` as chunk
// messages and ends with done or error.
// With `open_pipe`, the body's bytes go unchanged into the descriptor it
// opens (the answer then carries "bodyPipe": true, else false); the
// descriptor is closed when the body ends, before done or error is sent on
// `sink`. A reader that closed its end stops the transfer like a page that
// is gone.
Result<json> backend_fetch(const FetchRequest& req, MessageSink sink, BodyPipeOpener open_pipe = {});

// What a streamed body may have sent but not yet delivered to the page (the
// chunk messages in the window's queues): the sender waits beyond it.
inline constexpr size_t kFetchInFlightBytes = 8u << 20;

// Bytes in flight between a sender and a slower receiver. `acquire` waits
// while taking `n` more would pass the limit (a single larger piece passes
// alone when nothing is in flight); `release` gives bytes back. `acquire`
// answers false, without taking anything, once `still_wanted` answers false
// (checked while waiting).
class InFlightBytes {
 public:
  explicit InFlightBytes(size_t limit) : limit_(limit) {}
  bool acquire(size_t n, const std::function<bool()>& still_wanted);
  void release(size_t n);
  size_t in_flight() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;
};

// Writes all of [data, data+n) to fd, blocking; false once the reader is gone
// (no SIGPIPE) or on another write error.
bool write_all(int fd, const char* data, size_t n);

}  // namespace brivok::net
