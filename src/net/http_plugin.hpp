// The page's HTTP plugin: requests to the loopback interface in steps, with
// the body read piece by piece. Every call belongs to an owner (a window's
// page); ids are valid only for the owner that made them.
//
//   fetch            {url, method?, headers?, body?, timeoutMs?} -> request id
//                    url: plain http to 127.0.0.1 or localhost (any port),
//                      else "url not allowed on the configured scope: {url}"
//                    method: a token, "GET" when absent (get, post, ... are
//                      upper-cased, other names are sent as given)
//                    headers: {name: value} or [[name, value], ...]
//                    body: text, or an array of byte values 0..255
//                    timeoutMs: overall limit, from connecting to the body's end
//                    (and always: no byte for 10 minutes, a body beyond 1 GiB
//                    end the request with an error, limits::kLoopbackStream)
//   fetch_send       {rid} -> {status, statusText, url, headers: [[name, value], ...], rid}
//                    answered once the response head has arrived; the answer's
//                    rid names the body. No proxy, no redirects.
//   fetch_read_body  {rid} -> {data: base64 of the next piece (at most
//                    kPieceMax bytes), end: false}, or {data: "", end: true}
//                    after the last piece (the body and its request are then
//                    freed); a failed body answers its error and is freed
//   fetch_cancel     {rid} -> null: aborts the request and frees it and its body
//   fetch_cancel_body {rid} -> null: aborts the body and frees it
//
// An unknown id answers "unknown request id: {rid}" / "unknown body id: {rid}".
// The body is never held whole: the transfer waits while kBufferedMax bytes
// are unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace brivok::net::http_plugin {

inline constexpr size_t kPieceMax = 64 * 1024;
inline constexpr size_t kBufferedMax = 256 * 1024;

// Answers one call; may run on the transfer's thread.
using Answer = std::function<void(Result<json>)>;

struct Registry;

class Sessions {
 public:
  Sessions();
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  Result<json> fetch(const std::string& owner, const json& args);
  void send(const std::string& owner, const json& args, Answer answer);
  void read_body(const std::string& owner, const json& args, Answer answer);
  Result<json> cancel(const std::string& owner, const json& args);
  Result<json> cancel_body(const std::string& owner, const json& args);

  // Aborts and frees everything of the owner (its page reloaded or its
  // window went away); waiting reads answer "canceled".
  void release(const std::string& owner);
  // Requests and bodies the owner holds.
  size_t open_count(const std::string& owner) const;

 private:
  std::shared_ptr<Registry> r_;  // shared with the transfer threads
};

// The program's one instance.
Sessions& sessions();

}  // namespace brivok::net::http_plugin
