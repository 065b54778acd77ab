// The page's loopback fetch as a streamed response of the program's own
// scheme: POST brivok://localhost/__loopback with the request as JSON
// ({url, method, headers, body, timeoutSecs}) and the bridge token in
// X-Brivok-Bridge. The backend's status, headers and body bytes come back as
// the response; the body passes piece by piece with back-pressure and never
// through JSON or page scripts.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "core/crash_hook.hpp"
#include "net/fetch.hpp"
#include "shell/shell_internal.hpp"

namespace brivok {

namespace {

// Pieces between the transfer thread and the engine's reads. The transfer
// waits while kHighWater bytes are unread, and stops once the reader closed.
struct PieceQueue {
  static constexpr size_t kHighWater = 8u << 20;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  size_t front_off = 0;
  size_t queued = 0;
  bool ended = false;
  bool closed = false;
  std::string error;  // set with `ended` when the body broke off

  // Pending asynchronous read of the engine (at most one at a time).
  GTask* pending = nullptr;
  char* pending_buf = nullptr;
  size_t pending_count = 0;

  bool push(const char* d, size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed || queued < kHighWater; });
    if (closed) return false;
    pieces.emplace_back(d, n);
    queued += n;
    cv.notify_all();  // a blocking reader
    serve_pending(lk);
    return true;
  }
  void end(std::string e) {
    std::unique_lock lk(mu);
    ended = true;
    error = std::move(e);
    cv.notify_all();
    serve_pending(lk);
  }
  // Copies what is queued into buf (lock held); 0 when nothing is.
  size_t take(char* buf, size_t count) {
    size_t done = 0;
    while (done < count && !pieces.empty()) {
      std::string& f = pieces.front();
      size_t n = std::min(count - done, f.size() - front_off);
      std::memcpy(buf + done, f.data() + front_off, n);
      done += n;
      front_off += n;
      if (front_off == f.size()) {
        pieces.pop_front();
        front_off = 0;
      }
    }
    queued -= done;
    if (done) cv.notify_all();
    return done;
  }
  // Answers the pending read when it can be answered (lock held).
  void serve_pending(std::unique_lock<std::mutex>&) {
    if (!pending) return;
    GTask* task = pending;
    if (size_t n = take(pending_buf, pending_count)) {
      pending = nullptr;
      g_task_return_int(task, static_cast<gssize>(n));
      g_object_unref(task);
    } else if (ended) {
      pending = nullptr;
      if (error.empty()) g_task_return_int(task, 0);
      else g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error.c_str());
      g_object_unref(task);
    }
  }
};

}  // namespace
}  // namespace brivok

// A GInputStream over a PieceQueue: reads are answered when pieces arrive,
// without holding a thread.
struct BrivokPieceStream {
  GInputStream parent;
  std::shared_ptr<brivok::PieceQueue>* queue;
  GCancellable* cancel;  // the one a pending read is watched through
  gulong cancel_id;
};
struct BrivokPieceStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(BrivokPieceStream, brivok_piece_stream, G_TYPE_INPUT_STREAM)

static brivok::PieceQueue& piece_queue(GInputStream* s) {
  return **reinterpret_cast<BrivokPieceStream*>(s)->queue;
}

static gssize piece_stream_read(GInputStream* s, void* buf, gsize count, GCancellable* cancel, GError** error) {
  auto& q = piece_queue(s);
  std::unique_lock lk(q.mu);
  for (;;) {
    if (size_t n = q.take(static_cast<char*>(buf), count)) return static_cast<gssize>(n);
    if (q.ended) {
      if (q.error.empty()) return 0;
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", q.error.c_str());
      return -1;
    }
    if (q.closed) return 0;
    if (g_cancellable_set_error_if_cancelled(cancel, error)) return -1;
    // Woken by every piece; the timeout only notices a cancellation.
    q.cv.wait_for(lk, std::chrono::milliseconds(100));
  }
}

static void piece_stream_cancelled(GCancellable*, gpointer data) {
  auto& q = **static_cast<std::shared_ptr<brivok::PieceQueue>*>(data);
  std::lock_guard lk(q.mu);
  if (!q.pending) return;
  GTask* task = q.pending;
  q.pending = nullptr;
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
  g_object_unref(task);
}

static void piece_stream_read_async(GInputStream* s, void* buf, gsize count, int, GCancellable* cancel,
                                    GAsyncReadyCallback cb, gpointer data) {
  auto* self = reinterpret_cast<BrivokPieceStream*>(s);
  auto& q = **self->queue;
  GTask* task = g_task_new(s, cancel, cb, data);
  std::unique_lock lk(q.mu);
  if (q.pending) {
    lk.unlock();
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PENDING, "a read is pending");
    g_object_unref(task);
    return;
  }
  q.pending = task;
  q.pending_buf = static_cast<char*>(buf);
  q.pending_count = count;
  q.serve_pending(lk);
  const bool waiting = q.pending != nullptr;
  lk.unlock();
  if (waiting && cancel && cancel != self->cancel) {
    // One watched cancellable per stream (the engine passes the same one
    // for every read of a load); it runs at once when already cancelled.
    if (self->cancel) {
      g_cancellable_disconnect(self->cancel, self->cancel_id);
      g_object_unref(self->cancel);
    }
    self->cancel = G_CANCELLABLE(g_object_ref(cancel));
    self->cancel_id = g_cancellable_connect(cancel, G_CALLBACK(piece_stream_cancelled), self->queue, nullptr);
  }
}

static gssize piece_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

static gboolean piece_stream_close(GInputStream* s, GCancellable*, GError**) {
  auto& q = piece_queue(s);
  std::lock_guard lk(q.mu);
  q.closed = true;
  q.cv.notify_all();
  return TRUE;
}

static void piece_stream_finalize(GObject* o) {
  auto* self = reinterpret_cast<BrivokPieceStream*>(o);
  if (self->cancel) {
    g_cancellable_disconnect(self->cancel, self->cancel_id);
    g_object_unref(self->cancel);
  }
  {
    auto& q = **self->queue;
    std::lock_guard lk(q.mu);
    q.closed = true;
    q.cv.notify_all();
  }
  delete self->queue;
  G_OBJECT_CLASS(brivok_piece_stream_parent_class)->finalize(o);
}

static void brivok_piece_stream_class_init(BrivokPieceStreamClass* k) {
  G_OBJECT_CLASS(k)->finalize = piece_stream_finalize;
  auto* in = G_INPUT_STREAM_CLASS(k);
  in->read_fn = piece_stream_read;
  in->read_async = piece_stream_read_async;
  in->read_finish = piece_stream_read_finish;
  in->close_fn = piece_stream_close;
}

static void brivok_piece_stream_init(BrivokPieceStream* self) {
  self->queue = nullptr;
  self->cancel = nullptr;
  self->cancel_id = 0;
}

namespace brivok {

namespace {

GInputStream* new_piece_stream(std::shared_ptr<PieceQueue> q) {
  auto* s = static_cast<BrivokPieceStream*>(g_object_new(brivok_piece_stream_get_type(), nullptr));
  s->queue = new std::shared_ptr<PieceQueue>(std::move(q));
  return G_INPUT_STREAM(s);
}

void fail(WebKitURISchemeRequest* req, int code, const std::string& message) {
  GError* e = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

bool same_token(const char* given, const std::string& want) {
  if (!given || want.empty() || std::strlen(given) != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
  return diff == 0;
}

// The request's own body (small: a JSON text).
std::optional<std::string> read_body(WebKitURISchemeRequest* req) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (64u << 20)) {
      g_object_unref(in);
      return std::nullopt;
    }
  }
  g_object_unref(in);
  return out;
}

std::optional<net::FetchRequest> parse_request(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) return std::nullopt;
  net::FetchRequest r;
  r.url = j["url"].get<std::string>();
  if (auto m = j.find("method"); m != j.end() && m->is_string()) r.method = m->get<std::string>();
  if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
    std::map<std::string, std::string> headers;
    for (auto it = h->begin(); it != h->end(); ++it)
      if (it.value().is_string()) headers[it.key()] = it.value().get<std::string>();
    r.headers = std::move(headers);
  }
  if (auto b = j.find("body"); b != j.end() && b->is_string()) r.body = b->get<std::string>();
  if (auto t = j.find("timeoutSecs"); t != j.end() && t->is_number_unsigned()) r.timeout_secs = t->get<std::uint64_t>();
  return r;
}

// Builds the engine's response from the backend's head (main thread).
void answer_head(WebKitURISchemeRequest* req, const net::HttpHead& head, GInputStream* body) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, -1);
  const std::string reason = net::reason_phrase(head.status);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(head.status), reason.empty() ? nullptr : reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const json normal = net::normalise_fetch_headers(head.headers);
  for (auto it = normal.begin(); it != normal.end(); ++it) {
    const std::string& name = it.key();
    // Framing belongs to the connection to the backend, not to this response.
    if (name == "transfer-encoding" || name == "connection" || name == "keep-alive" || name == "content-length")
      continue;
    soup_message_headers_append(headers, name.c_str(), it.value().get_ref<const std::string&>().c_str());
    if (name == "content-type") webkit_uri_scheme_response_set_content_type(resp, it.value().get_ref<const std::string&>().c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace

bool handle_loopback_fetch(ShellState& st, WebKitURISchemeRequest* req) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (!path || std::strcmp(path, "/__loopback") != 0) return false;
  // Only the program's own page, with the bridge token of its window.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  const WindowEntry* window = nullptr;
  for (const auto& [label, w] : st.windows)
    if (w->view == view) window = w.get();
  SoupMessageHeaders* in_headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* token = in_headers ? soup_message_headers_get_one(in_headers, "X-Brivok-Bridge") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (!window || !is_own_origin(webkit_web_view_get_uri(view)) || !same_token(token, window->token) || !method ||
      std::strcmp(method, "POST") != 0) {
    fail(req, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
    return true;
  }
  auto text = read_body(req);
  auto parsed = text ? parse_request(*text) : std::nullopt;
  if (!parsed) {
    fail(req, G_IO_ERROR_INVALID_ARGUMENT, "malformed loopback request");
    return true;
  }
  auto made = net::loopback_request(*parsed);
  if (!made.ok()) {
    fail(req, G_IO_ERROR_PERMISSION_DENIED, made.error());
    return true;
  }
  auto http = std::make_shared<net::HttpRequest>(std::move(made.value()));
  g_object_ref(req);
  start_thread("loopback fetch", [req, http]() {
    auto queue = std::make_shared<PieceQueue>();
    // Owned here until the head hands it to the engine: once the engine lets
    // go of it (read to the end, cancelled), the queue is closed.
    GInputStream* body = new_piece_stream(queue);
    bool answered = false;
    net::StreamHandlers h;
    h.on_head = [&](const net::HttpHead& head) {
      answered = true;
      run_on_main([req, head, body] {
        answer_head(req, head, body);
        g_object_unref(body);
      });
    };
    h.on_data = [&](const char* d, size_t n) { return queue->push(d, n); };
    bool head_seen = false;
    Status result = ok_status();
    try {
      result = net::http_stream(*http, h, &head_seen);
    } catch (...) {
      result = err("internal error");
      report_unrecoverable("loopback fetch ended abnormally");
    }
    if (!answered) {
      const std::string message = "HTTP " + http->method + " failed (" + http->url + "): " +
                                  (result.ok() ? std::string("no response") : result.error());
      run_on_main([req, message] {
        fail(req, G_IO_ERROR_FAILED, message);
        g_object_unref(req);
      });
    } else {
      bool reader_gone;
      {
        std::lock_guard lk(queue->mu);
        reader_gone = queue->closed;
      }
      queue->end(result.ok() || reader_gone ? std::string() : result.error());
      run_on_main([req] { g_object_unref(req); });
    }
    if (!answered) g_object_unref(body);
  });
  return true;
}

}  // namespace brivok
