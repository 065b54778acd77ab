/*
 * Lets a page run loopback HTTP requests in steps. `fetch` checks the arguments and files a
 * `Request` under a fresh id; `send` marks it sent, files a `Body` under a second id and starts a
 * thread that streams the exchange into that body; `read_body` queues reads that are answered from
 * the body's buffer; the cancel calls and `release` abort and free. The `Registry` mutex guards
 * the per-owner tables and the id counter, and each `Body` has its own mutex. No shown path holds
 * both locks at once, and answers are always delivered after the locks are released.
 */
#include "net/http_plugin.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/crash_hook.hpp"
#include "core/text.hpp"
#include "manifest/capability.hpp"
#include "net/http.hpp"
#include "platform/csp_hash.hpp"

namespace brivok::net::http_plugin {

namespace {

constexpr const char* kCanceled = "canceled";

std::string ascii_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The unread part of a response body, filled by the transfer thread and
// drained by fetch_read_body.
struct Body {
  std::mutex mu;
  std::condition_variable room;  // the transfer waits here while the buffer is full
  std::string buf;
  size_t off = 0;  // buf[off..] is unread
  bool ended = false;
  bool canceled = false;
  std::optional<std::string> error;
  std::deque<Answer> readers;  // reads waiting for data, answered in order
  std::uint64_t request_id = 0;
  std::shared_ptr<std::atomic<bool>> abort;

  // `off` never passes `buf.size()`, so this never underflows.
  size_t unread() const { return buf.size() - off; }

  // Callers check `unread() > 0` first; an empty buffer would otherwise give an empty piece with
  // `end: false`.
  json take_piece() {
    const size_t n = std::min(unread(), kPieceMax);
    json piece = json::object();
    piece["data"] = csp::base64(std::string_view(buf).substr(off, n));
    piece["end"] = false;
    off += n;
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    } else if (off >= kBufferedMax) {
      buf.erase(0, off);
      off = 0;
    }
    return piece;
  }
};

struct Request {
  // `fetch` fills in the URL and the overall time-out; the idle and size bounds of
  // `kLoopbackStream` stay.
  HttpRequest http{"", limits::kLoopbackStream};
  // Kept beside `http.method` for the error text of a failed send.
  std::string method;
  // The same flag is shared by `http.abort` and the body's `abort`, so one store stops the
  // transfer from either side.
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  bool sent = false;
  // Ids start at 1, so 0 never names a real body.
  std::uint64_t body_id = 0;  // 0: not sent yet
};

struct Registry {
  struct Owned {
    std::map<std::uint64_t, std::shared_ptr<Request>> requests;
    std::map<std::uint64_t, std::shared_ptr<Body>> bodies;
  };
  std::mutex mu;
  // An owner's entry exists only while it holds a request or body; `drop` removes it once both
  // maps are empty.
  std::map<std::string, Owned> owners;
  // One counter serves requests and bodies, so the two kinds of id never collide.
  std::uint64_t next_id = 1;

  // Caller holds `mu`. Looking up under the owner means another owner's id answers null, as if
  // unknown.
  std::shared_ptr<Request> request(const std::string& owner, std::uint64_t id) {
    auto o = owners.find(owner);
    if (o == owners.end()) return nullptr;
    auto it = o->second.requests.find(id);
    return it == o->second.requests.end() ? nullptr : it->second;
  }
  std::shared_ptr<Body> body(const std::string& owner, std::uint64_t id) {
    auto o = owners.find(owner);
    if (o == owners.end()) return nullptr;
    auto it = o->second.bodies.find(id);
    return it == o->second.bodies.end() ? nullptr : it->second;
  }
  // Drops a request and its body from the owner's tables (lock held).
  void drop(const std::string& owner, std::uint64_t request_id, std::uint64_t body_id) {
    auto o = owners.find(owner);
    if (o == owners.end()) return;
    o->second.requests.erase(request_id);
    // `body_id` 0: the request was never sent, so there is no body to erase.
    if (body_id) o->second.bodies.erase(body_id);
    if (o->second.requests.empty() && o->second.bodies.empty()) owners.erase(o);
  }
};

namespace {

json end_marker() { return json{{"data", ""}, {"end", true}}; }

// Hands waiting reads what is there; once the body has ended and is
// drained, every waiting read gets the end (or the error). Answers run
// after the lock is released. True when a read was handed the end: the
// body is finished and can be freed.
bool serve_readers(Body& b, std::vector<std::pair<Answer, Result<json>>>& out) {
  // One piece per waiting read, oldest read first.
  while (!b.readers.empty() && b.unread() > 0) {
    out.emplace_back(std::move(b.readers.front()), b.take_piece());
    b.readers.pop_front();
  }
  // The end is handed out only to a read that is waiting. With no read waiting, the body stays
  // filed until the next read arrives.
  if (!b.ended || b.unread() > 0 || b.readers.empty()) return false;
  while (!b.readers.empty()) {
    // Every remaining read gets the same outcome; the error text is copied for each.
    Result<json> last = b.error ? Result<json>(err(*b.error)) : Result<json>(end_marker());
    out.emplace_back(std::move(b.readers.front()), std::move(last));
    b.readers.pop_front();
  }
  return true;
}

void deliver(std::vector<std::pair<Answer, Result<json>>>& answers) {
  for (auto& [answer, result] : answers) answer(std::move(result));
  // Cleared so that the transfer thread can reuse the vector across `on_data` calls.
  answers.clear();
}

// Ends a body for good: the transfer stops, waiting reads answer "canceled".
void cancel_body_object(Body& b) {
  std::vector<std::pair<Answer, Result<json>>> answers;
  {
    std::lock_guard lk(b.mu);
    // Stops `http_stream` through the flag it polls, and stops a send that has not started its
    // transfer yet.
    if (b.abort) b.abort->store(true);
    b.canceled = true;
    // An end or error recorded earlier is kept; only a running body gets "canceled".
    if (!b.ended) {
      b.ended = true;
      b.error = kCanceled;
    }
    b.buf.clear();
    b.off = 0;
    while (!b.readers.empty()) {
      answers.emplace_back(std::move(b.readers.front()), err(kCanceled));
      b.readers.pop_front();
    }
    // Wakes a transfer blocked in `on_data` on a full buffer, so it sees `canceled` and stops. The
    // registry entry is dropped by the callers, not here.
    b.room.notify_all();
  }
  deliver(answers);
}

std::optional<std::uint64_t> id_arg(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

const char* kIdRequired = "a numeric rid is required";

// An absent or null "headers" gives no headers. The list form keeps the given order and lets a
// name repeat; every name and value is checked before anything is sent.
Result<HeaderList> headers_arg(const json& args) {
  HeaderList out;
  auto it = args.find("headers");
  if (it == args.end() || it->is_null()) return out;
  auto add = [&](const json& name, const json& value) -> Status {
    if (!name.is_string() || !value.is_string()) return err("headers must be text names and text values");
    const std::string n = name.get<std::string>(), v = value.get<std::string>();
    if (!valid_header_name(n)) return err("invalid header name: " + escape_control_characters(n));
    if (!valid_header_value(v)) return err("invalid header value for " + escape_control_characters(n));
    out.emplace_back(n, v);
    return ok_status();
  };
  if (it->is_object()) {
    for (const auto& [name, value] : it->items())
      if (auto s = add(json(name), value); !s.ok()) return err(s.error());
  } else if (it->is_array()) {
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2) return err("headers must be [name, value] pairs");
      if (auto s = add(pair[0], pair[1]); !s.ok()) return err(s.error());
    }
  } else {
    return err("headers must be an object or a list of [name, value] pairs");
  }
  return out;
}

Result<std::optional<std::string>> body_arg(const json& args) {
  auto it = args.find("body");
  // Absent or null means no body at all, while "" is still sent as an empty body.
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  // Each number becomes one byte, so [72, 105] sends "Hi".
  if (it->is_array()) {
    std::string bytes;
    bytes.reserve(it->size());
    for (const auto& b : *it) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        return err("body bytes must be numbers from 0 to 255");
      bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    return std::optional<std::string>(std::move(bytes));
  }
  return err("body must be text or a list of bytes");
}

}  // namespace

Sessions::Sessions() : r_(std::make_shared<Registry>()) {}

// Names are collected under the lock and released outside it, because `release` takes the same
// lock.
Sessions::~Sessions() {
  std::vector<std::string> owners;
  {
    std::lock_guard lk(r_->mu);
    for (const auto& [owner, _] : r_->owners) owners.push_back(owner);
  }
  for (const auto& o : owners) release(o);
}

Result<json> Sessions::fetch(const std::string& owner, const json& args) {
  if (!args.is_object()) return err("fetch takes an object");
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return err("a url is required");
  const std::string u = url->get<std::string>();
  // The capability check decides which URLs may be used; its error text is passed on unchanged.
  if (Status s = capability::check_http_url(u); !s.ok()) return err(s.error());

  auto req = std::make_shared<Request>();
  req->method = "GET";
  if (auto m = args.find("method"); m != args.end() && !m->is_null()) {
    // The method must be a header-name token. A known name in any case is upper-cased ("post" →
    // "POST"), while any other token ("Purge") is sent as typed.
    if (!m->is_string() || !valid_header_name(m->get<std::string>())) return err("invalid method");
    req->method = m->get<std::string>();
    const std::string up = ascii_upper(req->method);
    for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"})
      if (up == known) req->method = up;
  }
  auto headers = headers_arg(args);
  if (!headers.ok()) return err(headers.error());
  auto body = body_arg(args);
  if (!body.ok()) return err(body.error());
  long timeout_ms = 0;
  // Absent leaves `total_ms` at 0, meaning no overall bound; the 10-minute idle and 1 GiB body
  // bounds still apply. Large values are clamped to `long`.
  if (auto t = args.find("timeoutMs"); t != args.end() && !t->is_null()) {
    if (!t->is_number_integer() || t->get<std::int64_t>() <= 0)
      return err("timeoutMs must be a positive whole number of milliseconds");
    timeout_ms = static_cast<long>(std::min<std::uint64_t>(t->get<std::uint64_t>(),
                                                           std::numeric_limits<long>::max()));
  }

  HttpRequest& h = req->http;
  h.method = req->method;
  h.url = u;
  h.headers = std::move(headers.value());
  h.body = std::move(body.value());
  h.connect_timeout_ms = 10'000;
  h.limits.total_ms = timeout_ms;
  h.use_proxy = false;
  h.follow_redirects = false;  // a redirect would leave the scope
  // Plain http only, no proxy, no redirects: the exchange goes only to the URL that was checked.
  h.protocols = "http";
  h.abort = req->abort;

  // Nothing is sent yet. The transfer starts only with `send`, and the id is the call's answer.
  std::lock_guard lk(r_->mu);
  const std::uint64_t id = r_->next_id++;
  r_->owners[owner].requests[id] = std::move(req);
  return json(id);
}

void Sessions::send(const std::string& owner, const json& args, Answer answer) {
  auto id = id_arg(args);
  if (!id) return answer(err(kIdRequired));
  std::shared_ptr<Request> req;
  auto body = std::make_shared<Body>();
  std::uint64_t body_id = 0;
  {
    std::lock_guard lk(r_->mu);
    req = r_->request(owner, *id);
    if (!req) return answer(err("unknown request id: " + std::to_string(*id)));
    if (req->sent) return answer(err("request " + std::to_string(*id) + " was sent already"));
    // Set under the registry lock, so of two concurrent sends only one starts a transfer.
    req->sent = true;
    body_id = r_->next_id++;
    req->body_id = body_id;
    body->request_id = *id;
    body->abort = req->abort;
    // Filed before the thread starts, so the body id exists by the time the head's answer names
    // it.
    r_->owners[owner].bodies[body_id] = body;
  }

  // The thread holds the `Registry` by `shared_ptr`, so its tables outlive the `Sessions` object.
  // The callbacks below capture locals by reference and run inside `http_stream` on this thread.
  start_thread("http plugin", [r = r_, owner, id = *id, req, body, body_id, answer = std::move(answer)] {
    bool answered = false;
    std::vector<std::pair<Answer, Result<json>>> answers;
    StreamHandlers h;
    h.on_head = [&](const HttpHead& head) {
      // After an abort the head is not answered; `answered` stays false and the send answers
      // "canceled" below.
      if (req->abort->load()) return;
      json headers = json::array();
      for (const auto& [name, value] : head.headers) headers.push_back(json::array({name, value}));
      json a = json::object();
      a["status"] = head.status;
      a["statusText"] = reason_phrase(head.status);
      a["url"] = req->http.url;  // redirects are not followed
      a["headers"] = std::move(headers);
      a["rid"] = body_id;
      answered = true;
      answer(std::move(a));
    };
    h.on_data = [&](const char* d, size_t n) {
      {
        std::unique_lock lk(body->mu);
        // Backpressure: the transfer waits while 256 KiB are unread. It is woken by `read_body`
        // taking pieces, or by a cancel.
        body->room.wait(lk, [&] { return body->canceled || body->unread() < kBufferedMax; });
        // Answering false stops the transfer without making it a failure.
        if (body->canceled) return false;
        body->buf.append(d, n);
        (void)serve_readers(*body, answers);  // the end comes only after the transfer
      }
      deliver(answers);
      return true;
    };
    bool head_seen = false;
    Status st = http_stream(req->http, h, &head_seen);
    // No head was answered, because the exchange failed first or was aborted. The send itself
    // answers with the error, and the request and body are freed, since the body id was never
    // handed out.
    if (!answered) {
      {
        std::lock_guard lk(r->mu);
        r->drop(owner, id, body_id);
      }
      if (req->abort->load()) return answer(err(kCanceled));
      return answer(err(request_failed_text(req->method, req->http.url) +
                        (st.ok() ? std::string("no response") : st.error())));
    }
    bool finished = false;
    {
      std::lock_guard lk(body->mu);
      // A cancel may already have ended the body. A transfer failure becomes the body's error,
      // which readers get after the buffered data.
      if (!body->ended) {
        body->ended = true;
        if (!st.ok()) body->error = st.error();
      }
      // A canceled body was already dropped by its canceller. Otherwise the tables are freed only
      // if a waiting read got the end; if not, a later `read_body` frees them.
      finished = !body->canceled && serve_readers(*body, answers);
    }
    if (finished) {
      std::lock_guard lk(r->mu);
      r->drop(owner, id, body_id);
    }
    deliver(answers);
  });
}

void Sessions::read_body(const std::string& owner, const json& args, Answer answer) {
  auto id = id_arg(args);
  if (!id) return answer(err(kIdRequired));
  std::shared_ptr<Body> b;
  {
    std::lock_guard lk(r_->mu);
    b = r_->body(owner, *id);
  }
  if (!b) return answer(err("unknown body id: " + std::to_string(*id)));
  std::vector<std::pair<Answer, Result<json>>> answers;
  bool finished = false;
  {
    std::lock_guard lk(b->mu);
    b->readers.push_back(std::move(answer));
    finished = serve_readers(*b, answers);
    // Taking a piece may have freed room, so a transfer waiting for space is woken.
    b->room.notify_all();
  }
  if (finished) {
    std::lock_guard lk(r_->mu);
    // Dropped by the body's own `request_id`, so a finished body frees its request too.
    r_->drop(owner, b->request_id, *id);
  }
  deliver(answers);
}

Result<json> Sessions::cancel(const std::string& owner, const json& args) {
  auto id = id_arg(args);
  if (!id) return err(kIdRequired);
  std::shared_ptr<Request> req;
  std::shared_ptr<Body> body;
  {
    std::lock_guard lk(r_->mu);
    req = r_->request(owner, *id);
    if (!req) return err("unknown request id: " + std::to_string(*id));
    // Works before and after `send`. A send whose head has not been answered yet answers
    // "canceled"; a body already handed out is canceled below.
    req->abort->store(true);
    if (req->body_id) body = r_->body(owner, req->body_id);
    r_->drop(owner, *id, req->body_id);
  }
  if (body) cancel_body_object(*body);
  return json(nullptr);
}

Result<json> Sessions::cancel_body(const std::string& owner, const json& args) {
  auto id = id_arg(args);
  if (!id) return err(kIdRequired);
  std::shared_ptr<Body> body;
  {
    std::lock_guard lk(r_->mu);
    body = r_->body(owner, *id);
    if (!body) return err("unknown body id: " + std::to_string(*id));
    // Dropping through the body's `request_id` frees the request as well; the shared abort flag
    // stops its transfer.
    r_->drop(owner, body->request_id, *id);
  }
  cancel_body_object(*body);
  return json(nullptr);
}

void Sessions::release(const std::string& owner) {
  Registry::Owned owned;
  {
    std::lock_guard lk(r_->mu);
    auto it = r_->owners.find(owner);
    if (it == r_->owners.end()) return;
    // The owner's tables are moved out under the lock, and the aborting and the answering of reads
    // happen after it is released.
    owned = std::move(it->second);
    r_->owners.erase(it);
  }
  for (auto& [_, req] : owned.requests) req->abort->store(true);
  for (auto& [_, body] : owned.bodies) cancel_body_object(*body);
}

size_t Sessions::open_count(const std::string& owner) const {
  std::lock_guard lk(r_->mu);
  auto it = r_->owners.find(owner);
  // A sent request whose body is still filed counts twice, once in each map.
  return it == r_->owners.end() ? 0 : it->second.requests.size() + it->second.bodies.size();
}

Sessions& sessions() {
  // The instance is never deleted, so its destructor does not run at program end.
  static Sessions* s = new Sessions();
  return *s;
}

}  // namespace brivok::net::http_plugin
