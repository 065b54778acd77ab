/*
 * Passes an HTTP request on to a loopback backend. loopback_request turns a FetchRequest into an
 * HttpRequest that uses no proxy, follows no redirect and speaks only HTTP. backend_fetch streams
 * that request on a detached thread while the caller waits on a HeadSlot for the status and
 * headers. After the head, the body goes either raw to a pipe from open_pipe or as JSON chunk
 * events to the sink, and then one done or error event. write_all writes to that pipe without
 * SIGPIPE, and InFlightBytes counts bytes against a limit with a waiting acquire and a release.
 */
#include "net/fetch.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/crash_hook.hpp"
#include "net/http.hpp"

namespace brivok::net {

namespace {

// Makes the method check below case-blind: "post" becomes "POST".
std::string ascii_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Hands the head from the streaming thread to the caller. Only the first put counts, so a failure
// reported after a head leaves the head answer in place. It is shared by shared_ptr so it outlives
// whichever side finishes first.
struct HeadSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  bool ok = false;
  json answer;
  std::string error;
  void put(bool good, json a, std::string e) {
    std::lock_guard lk(mu);
    if (set) return;
    set = true;
    ok = good;
    answer = std::move(a);
    error = std::move(e);
    cv.notify_all();
  }
};

}  // namespace

// Builds the chunk event by appending escaped text after a fixed prefix, with no json object. The
// reserve allows roughly one escape byte per eight text bytes, plus the suffix.
std::string chunk_message(const std::string& text) {
  static const char head[] = "{\"event\":\"chunk\",\"data\":{\"text\":\"";
  std::string m;
  m.reserve(sizeof head + text.size() + text.size() / 8 + 8);
  m.append(head, sizeof head - 1);
  json_escape_append(m, text.data(), text.size());
  m += "\"}}";
  return m;
}

std::string fetch_chunk_message(const std::string& text) {
  json j = json::object();
  j["event"] = "chunk";
  j["data"] = json{{"text", text}};
  return to_compact(j);
}
std::string fetch_done_message() { return R"({"event":"done"})"; }
std::string fetch_error_message(const std::string& message) {
  json j = json::object();
  j["event"] = "error";
  j["data"] = json{{"message", message}};
  return to_compact(j);
}

bool local_fetch_url_allowed(const std::string& url) {
  if (url.rfind("http://127.0.0.1", 0) != 0 && url.rfind("http://localhost", 0) != 0) return false;
  if (!url_parses(url)) return true;  // fails when it is sent
  // Credentials in a loopback URL mean the text says one host and means another ("@").
  auto host = url_host_as_parsed(url);
  return host && (*host == "127.0.0.1" || *host == "localhost");
}

// Names are lowercased, so a later duplicate overwrites an earlier one. A value holding any
// control byte other than tab, or any byte above 0x7E, is replaced by an empty string.
json normalise_fetch_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    std::string n = name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool visible = true;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) {
        visible = false;
        break;
      }
    }
    out[n] = visible ? value : std::string();
  }
  return out;
}

// Any method other than POST, PUT, PATCH or DELETE becomes GET: "head" or "OPTIONS" is sent as
// GET.
Result<HttpRequest> loopback_request(const FetchRequest& in) {
  if (!local_fetch_url_allowed(in.url)) return err(kLocalOnlyText);
  const std::string method_text = ascii_upper(in.method.value_or("GET"));
  HttpRequest req(in.url, limits::kLoopbackStream);
  req.method = (method_text == "POST" || method_text == "PUT" || method_text == "PATCH" || method_text == "DELETE")
                   ? method_text
                   : "GET";
  if (in.headers)
    for (const auto& [k, v] : *in.headers) req.headers.emplace_back(k, v);
  req.body = in.body;
  req.connect_timeout_ms = 10'000;
  if (in.timeout_secs) {
    // The cap keeps the milliseconds inside a 32-bit long. Above 2,000,000 s the total is
    // 2,000,000,000 ms, and 30 s gives 30,000 ms.
    std::uint64_t ms = *in.timeout_secs > 2'000'000 ? 2'000'000'000ull : *in.timeout_secs * 1000;
    req.limits.total_ms = static_cast<long>(ms);
    if (req.limits.total_ms == 0) req.limits.total_ms = 1;  // zero seconds: fails at once
  }
  req.use_proxy = false;
  req.follow_redirects = false;  // a redirect would leave the loopback host
  req.protocols = "http";
  req.buffer_size = 512 * 1024;  // fewer, larger pieces for big bodies; small ones pass at once
  return req;
}

namespace {

// write() on a pipe whose reader is gone: EPIPE, with SIGPIPE held back in
// this thread and taken away again instead of ending the process.
ssize_t write_no_sigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  // A SIGPIPE already pending before this write is not taken away below.
  const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  // Takes the SIGPIPE this write raised with a zero-timeout wait, retried on EINTR. Restoring the
  // old mask then delivers nothing.
  if (w < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

// Tries send with MSG_NOSIGNAL first; on ENOTSOCK it switches to write_no_sigpipe for the rest. It
// loops over short writes and returns false on any other error.
bool write_all(int fd, const char* data, size_t n) {
  bool socket = true;
  while (n > 0) {
    ssize_t w = socket ? ::send(fd, data, n, MSG_NOSIGNAL) : write_no_sigpipe(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Bytes are admitted when they fit under limit_ or when nothing is in flight, so one piece larger
// than the limit still passes on its own. Otherwise it waits in 100 ms steps, asking still_wanted
// with the lock released, and returns false once that says no. Example: with a 1 MiB limit and 768
// KiB in flight, a 512 KiB request waits.
bool InFlightBytes::acquire(size_t n, const std::function<bool()>& still_wanted) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (in_flight_ == 0 || in_flight_ + n <= limit_) {
      in_flight_ += n;
      return true;
    }
    lk.unlock();
    if (!still_wanted()) return false;
    lk.lock();
    cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return in_flight_ == 0 || in_flight_ + n <= limit_; });
  }
}

// Clamped so releasing more than is counted cannot wrap the unsigned total below zero.
void InFlightBytes::release(size_t n) {
  {
    std::lock_guard lk(mu_);
    in_flight_ -= std::min(n, in_flight_);
  }
  cv_.notify_all();
}

size_t InFlightBytes::in_flight() const {
  std::lock_guard lk(mu_);
  return in_flight_;
}

// The caller returns once the head or a failure is in the slot. The body keeps streaming on the
// detached thread, which holds its own copies of req, slot, sink and open_pipe.
Result<json> backend_fetch(const FetchRequest& in, MessageSink sink, BodyPipeOpener open_pipe) {
  auto made = loopback_request(in);
  if (!made.ok()) return err(made.error());
  auto req = std::make_shared<HttpRequest>(std::move(made.value()));
  const std::string method_text = ascii_upper(in.method.value_or("GET"));

  auto slot = std::make_shared<HeadSlot>();
  std::thread([req, slot, sink = std::move(sink), open_pipe = std::move(open_pipe), method_text]() {
    int pipe_fd = -1;
    auto close_pipe = [&pipe_fd] {
      if (pipe_fd >= 0) ::close(pipe_fd);
      pipe_fd = -1;
    };
    try {
      Utf8Carry carry;
      bool receiver_gone = false;
      static const char head[] = "{\"event\":\"chunk\",\"data\":{\"text\":\"";
      constexpr size_t head_len = sizeof head - 1;
      std::string msg(head, head_len);  // reused for every piece
      StreamHandlers h;
      h.on_head = [&](const HttpHead& head) {
        json a = json::object();
        a["status"] = static_cast<std::uint16_t>(head.status);
        a["headers"] = normalise_fetch_headers(head.headers);
        // The pipe is opened at most once, when the head comes. bodyPipe tells the caller whether
        // the body comes through the pipe or as chunk events.
        if (open_pipe && pipe_fd < 0) {
          pipe_fd = open_pipe();
          a["bodyPipe"] = pipe_fd >= 0;
        }
        slot->put(true, std::move(a), "");
      };
      h.on_data = [&](const char* d, size_t n) {
        if (pipe_fd >= 0) {
          if (n == 0 || write_all(pipe_fd, d, n)) return true;
          receiver_gone = true;
          return false;
        }
        // msg is cut back to the prefix for each piece. When carry passes on nothing for a piece,
        // no event is sent; carry.finish later yields what it still holds.
        msg.resize(head_len);
        carry.feed(d, n, [&](const char* p, size_t len) { json_escape_append(msg, p, len); });
        if (msg.size() == head_len) return true;
        msg += "\"}}";
        // A false from sink stops the stream. No done or error event follows.
        if (!sink(msg)) {
          receiver_gone = true;
          return false;
        }
        return true;
      };
      bool head_seen = false;
      Status st = http_stream(*req, h, &head_seen);
      // Without a head the caller is still waiting, so the failure goes into the slot. A status
      // that is ok but has no head reads "no response".
      if (!head_seen) {
        slot->put(false, json(), request_failed_text(method_text, req->url) +
                                     (st.ok() ? std::string("no response") : st.error()));
        return;
      }
      const bool piped = pipe_fd >= 0;
      close_pipe();  // the reader sees the end of the bytes before done or error
      if (receiver_gone) return;
      if (!st.ok()) {
        (void)sink(fetch_error_message(st.error()));
        return;
      }
      if (piped) {
        (void)sink(fetch_done_message());
        return;
      }
      // Bytes that carry still holds go out as a last chunk before done.
      std::string rest = carry.finish();
      if (!rest.empty() && !sink(chunk_message(rest))) return;
      (void)sink(fetch_done_message());
    } catch (...) {
      // After a head, the caller has already returned and this put is ignored. Before a head, it
      // releases the waiting caller with an error.
      close_pipe();
      slot->put(false, json(), request_failed_text(method_text, req->url) + "internal error");
      report_unrecoverable("backend_fetch stream ended abnormally");
    }
  }).detach();

  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->set; });
  if (!slot->ok) return err(slot->error);
  return slot->answer;
}

}  // namespace brivok::net
