/*
 * Tests the loopback-only fetch of the net backend: the URL rule, header normalisation, carrying
 * UTF-8 across pieces, and backend_fetch run end to end against a Python HTTP fixture server. The
 * Fetch fixture starts one server for the whole suite. Its fetch helper invokes backend_fetch with
 * an event channel, polls the recording app until a done or error event arrives or the answer
 * fails, and then copies every message, checking each one went to that channel. Chunk events carry
 * body text, and a stream ends with a single done or error event. Two custom apps play a page that
 * closes and a page that acknowledges slowly, to check that the sender stops and keeps to its
 * in-flight byte bound.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <functional>

#include <condition_variable>

#include <algorithm>
#include <deque>

#include "core/text.hpp"

#include <atomic>
#include <random>
#include <chrono>
#include <thread>

#include "backend_test_util.hpp"
#include "net/fetch.hpp"
#include "net/http.hpp"
#include "platform/fsutil.hpp"
#include "py_fixture.hpp"

namespace brivok::net {
namespace {

using test::RecordingApp;

class Fetch : public ::testing::Test {
 protected:
  // One server process serves every test in the suite; url() is only usable between SetUpTestSuite
  // and TearDownTestSuite.
  static void SetUpTestSuite() { server_ = new test::PyServer("http_fixture.py"); }
  static void TearDownTestSuite() { delete server_; }
  static std::string url(const std::string& path) { return server_->url(path); }
  static test::PyServer* server_;

  // Holds the synchronous answer of backend_fetch and every channel message, in arrival order.
  struct Outcome {
    test::Recorded answer;
    std::vector<json> messages;
    // Joins the text of chunk events only, so a stream of "0123456789" that ends in an error still
    // reads as those ten characters.
    std::string body() const {
      std::string s;
      for (const auto& m : messages)
        if (m["event"] == "chunk") s += m["data"]["text"].get<std::string>();
      return s;
    }
    // Gives an empty string when no message arrived, so callers can compare without first checking
    // the size.
    std::string last_event() const { return messages.empty() ? "" : messages.back()["event"].get<std::string>(); }
  };

  // Runs backend_fetch through the dispatcher and waits for the stream's end.
  static Outcome fetch(json args, int wait_secs = test::kStateWaitSecs) {
    // A fresh app for each call keeps the messages of one fetch apart from another's.
    auto app = std::make_shared<RecordingApp>();
    // Every recorded message is later checked against this channel id 7.
    args["onEvent"] = json{{"id", 7}};
    Outcome o;
    o.answer = test::invoke("backend_fetch", args, app);
    // The deadline bounds the wait, so a stream that never ends fails the test instead of hanging
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_secs);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock is held only to look at the last message, so the backend thread can keep
        // appending while this loop sleeps.
        std::lock_guard lk(app->mu);
        if (!app->messages.empty()) {
          // Only the last message is checked, because done or error is always the final event of a
          // stream.
          auto ev = app->messages.back().second["event"];
          if (ev == "done" || ev == "error") break;
        }
      }
      // A rejected call starts no stream, so there is nothing to wait for.
      if (!o.answer.ok) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pause gives a stray message time to arrive, so that the empty-messages checks in the
    // rejection test can see it.
    if (!o.answer.ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing may follow
    std::lock_guard lk(app->mu);
    // Each message must go to the channel given in onEvent.
    for (const auto& [ch, msg] : app->messages) {
      EXPECT_EQ(ch, (json{{"id", 7}}));
      o.messages.push_back(msg);
    }
    return o;
  }
};
test::PyServer* Fetch::server_ = nullptr;

TEST(FetchUrlRule, OnlyPlainHttpLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18901/api/health", true},
      {"http://localhost", true},
      {"http://localhost/", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:99999999/x", true},  // passes, fails when sent
      {"https://127.0.0.1:18901/", false},
      {"HTTP://127.0.0.1/", false},
      {"http://LOCALHOST/", false},
      {"http://[::1]:18901/", false},
      {"http://127.0.0.10/", false},
      {"http://localhost.example/", false},
      {"http://localhost@evil.example/", false},
      {"http://localhost:80@evil.example/", false},
      {"http://127.0.0.1.example/", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  // Streaming the URL names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(local_fetch_url_allowed(c.url), c.allowed) << c.url;
}

// Names become lower case, and a later duplicate in any case replaces an earlier one, so
// set-cookie ends as b=2. A value with non-ASCII bytes becomes empty, while a value with a tab is
// kept.
TEST(FetchHeaders, NormalisedNamesVisibleValuesLastWins) {
  json h = normalise_fetch_headers(
      {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"X-Utf8", "caf\xC3\xA9"}, {"set-cookie", "b=2"}, {"X-Tab", "a\tb"}});
  EXPECT_EQ(h, (json{{"content-type", "text/plain"}, {"set-cookie", "b=2"}, {"x-utf8", ""}, {"x-tab", "a\tb"}}));
}

// Every pair of cut points splits the text into three pieces, including empty pieces at either
// end. Feeding the pieces and then calling finish must give back the exact input, so a multi-byte
// character split by a cut must be held until its remaining bytes arrive.
TEST(Utf8CarryTest, CharactersCutBetweenPiecesSurviveWhole) {
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80!";
  // The text is 16 bytes, and cut1 and cut2 (with cut2 >= cut1) each range over 0..16, giving 153
  // splits.
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      Utf8Carry c;
      std::string out = c.feed(text.data(), cut1);
      out += c.feed(text.data() + cut1, cut2 - cut1);
      out += c.feed(text.data() + cut2, text.size() - cut2);
      out += c.finish();
      ASSERT_EQ(out, text) << cut1 << "," << cut2;
    }
  }
  Utf8Carry cut;
  // The two trailing bytes form an incomplete character and are held back, so only the complete
  // prefix "ab" comes out.
  EXPECT_EQ(cut.feed("ab\xE2\x9C", 4), "ab");
  EXPECT_EQ(cut.finish(), "\xEF\xBF\xBD");  // a body that ends inside a character
  Utf8Carry bad;
  // An invalid lead byte is replaced at once, and the valid byte after it passes through in the
  // same feed.
  EXPECT_EQ(bad.feed("\xFF" "a", 2), "\xEF\xBF\xBD" "a");
}

// Three events 150 ms apart must arrive as three separate chunk messages and then done. Each chunk
// starting with its own data line shows that the body is not buffered to the end.
TEST_F(Fetch, SlowEventStreamArrivesChunkByChunk) {
  auto o = fetch({{"url", url("/stream?n=3&ms=150")}});
  ASSERT_TRUE(o.answer.ok) << o.answer.value;
  EXPECT_EQ(o.answer.value["status"], 200);
  EXPECT_EQ(o.answer.value["headers"]["content-type"], "text/event-stream");
  ASSERT_EQ(o.messages.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(o.messages[i]["event"], "chunk");
    // rfind with position 0 tests for a prefix: chunk i must begin with "data: i ".
    EXPECT_EQ(o.messages[i]["data"]["text"].get<std::string>().rfind("data: " + std::to_string(i) + " ", 0), 0u);
  }
  EXPECT_EQ(o.messages[3], (json{{"event", "done"}}));
}

TEST_F(Fetch, SplitCharactersAreCarriedOver) {
  auto o = fetch({{"url", url("/split")}});
  ASSERT_TRUE(o.answer.ok);
  // The joined chunk texts must equal the full text, with every multi-byte character whole.
  EXPECT_EQ(o.body(), "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93");
  EXPECT_EQ(o.last_event(), "done");
}

// A 204 and an empty body each give only a done event, with no chunk. A 404 is still answered ok
// and streams its body.
TEST_F(Fetch, NoContentEmptyBodyAndErrorStatus) {
  auto nc = fetch({{"url", url("/nocontent")}});
  ASSERT_TRUE(nc.answer.ok);
  EXPECT_EQ(nc.answer.value["status"], 204);
  EXPECT_EQ(nc.messages, (std::vector<json>{json{{"event", "done"}}}));

  auto empty = fetch({{"url", url("/empty")}});
  EXPECT_EQ(empty.messages, (std::vector<json>{json{{"event", "done"}}}));

  auto missing = fetch({{"url", url("/status/404")}});
  ASSERT_TRUE(missing.answer.ok);
  EXPECT_EQ(missing.answer.value["status"], 404);
  EXPECT_EQ(missing.body(), "status 404");
}

TEST_F(Fetch, ResponseHeadersAreNormalised) {
  auto o = fetch({{"url", url("/headers")}});
  ASSERT_TRUE(o.answer.ok);
  const json& h = o.answer.value["headers"];
  EXPECT_EQ(h["x-plain"], "plain value");
  EXPECT_EQ(h["x-tabbed"], "a\tb");
  EXPECT_EQ(h["x-utf8"], "");
  EXPECT_EQ(h["set-cookie"], "b=2");
  EXPECT_EQ(h["x-mixed-case"], "yes");
}

// A body that breaks after ten bytes delivers those bytes as chunks and ends with an error event
// that carries a non-empty message. The synchronous answer is still ok, because the head arrived.
TEST_F(Fetch, ErrorEventWhenTheBodyBreaks) {
  auto o = fetch({{"url", url("/cut")}});
  ASSERT_TRUE(o.answer.ok);
  EXPECT_EQ(o.body(), "0123456789");
  ASSERT_EQ(o.last_event(), "error");
  EXPECT_FALSE(o.messages.back()["data"]["message"].get<std::string>().empty());
}

// With timeoutSecs 1 and events 100 ms apart, roughly ten of the fifty chunks fit before the
// timeout. The bounds of 2 and 20 leave room for timing while still showing that the stream was
// cut short by an error and did not complete.
TEST_F(Fetch, OverallTimeoutEndsTheStreamWithAnError) {
  auto o = fetch({{"url", url("/stream?n=50&ms=100")}, {"timeoutSecs", 1}});
  ASSERT_TRUE(o.answer.ok);
  EXPECT_GT(o.messages.size(), 2u);
  EXPECT_LT(o.messages.size(), 20u);
  EXPECT_EQ(o.last_event(), "error");
}

TEST_F(Fetch, RedirectIsAnsweredNotFollowed) {
  // A second server stands for the other host; it must never see a request.
  test::PyServer other("http_fixture.py");
  // The redirect target is the second server, and the answer must be the 302 with its own body,
  // not the echo from the other host.
  auto o = fetch({{"url", url("/redirect?to=" + other.url("/echo"))}});
  ASSERT_TRUE(o.answer.ok);
  EXPECT_EQ(o.answer.value["status"], 302);
  EXPECT_EQ(o.body(), "moved");
}

// A missing method sends GET, and known methods are upper-cased whatever their case. head, OPTIONS
// and an empty string fall back to GET. Each request carries the custom header and the text body,
// and the echo shows both unchanged.
TEST_F(Fetch, MethodsHeadersAndBody) {
  struct Case {
    json method;
    const char* sent;
  };
  const Case cases[] = {{nullptr, "GET"}, {"patch", "PATCH"}, {"post", "POST"}, {"Delete", "DELETE"},
                        {"head", "GET"},  {"OPTIONS", "GET"}, {"", "GET"}};
  for (const auto& c : cases) {
    json args = {{"url", url("/echo")}, {"headers", {{"X-Custom", "v1"}}}, {"body", "{\"k\":1}"}};
    // A null case leaves method out of args, which tests the default.
    if (!c.method.is_null()) args["method"] = c.method;
    auto o = fetch(args);
    ASSERT_TRUE(o.answer.ok) << c.method;
    // The echo endpoint returns the request it received as JSON in the body.
    json echo = json::parse(o.body());
    EXPECT_EQ(echo["method"], c.sent) << c.method;
    EXPECT_EQ(echo["body"], "{\"k\":1}");
    EXPECT_EQ(echo["headers"]["x-custom"], "v1");
    EXPECT_FALSE(echo["headers"].contains("content-type"));  // nothing added to a text body
  }
}

// Each rejection answers not-ok and starts no stream, so no message reaches the channel.
TEST_F(Fetch, RejectionsSendNoMessages) {
  auto https = fetch({{"url", "https://127.0.0.1:1/"}});
  EXPECT_FALSE(https.answer.ok);
  EXPECT_EQ(https.answer.value, "backend_fetch only allows localhost URLs");
  EXPECT_TRUE(https.messages.empty());

  // Nothing listens: the send fails with the upper-cased method text.
  auto refused = fetch({{"url", "http://127.0.0.1:1/x"}, {"method", "head"}});
  ASSERT_FALSE(refused.answer.ok);
  EXPECT_EQ(refused.answer.value.get<std::string>().rfind("HTTP HEAD failed (http://127.0.0.1:1/x): ", 0), 0u)
      << refused.answer.value;
  EXPECT_TRUE(refused.messages.empty());

  // A header value containing CR LF fails at send time, with the same GET prefix as a refused
  // connection.
  auto bad_header = fetch({{"url", url("/echo")}, {"headers", {{"X-Bad", "a\r\nX-Injected: 1"}}}});
  ASSERT_FALSE(bad_header.answer.ok);
  EXPECT_EQ(bad_header.answer.value.get<std::string>().rfind("HTTP GET failed (", 0), 0u);

  // This port passes local_fetch_url_allowed (see the URL rule test) and fails only when the
  // request is sent.
  auto bad_port = fetch({{"url", "http://127.0.0.1:99999999/x"}});
  EXPECT_FALSE(bad_port.answer.ok);
  EXPECT_EQ(bad_port.answer.value.get<std::string>().rfind("HTTP GET failed (http://127.0.0.1:99999999/x): ", 0), 0u);
}

// A page that went away: the stream stops at the first chunk it cannot send.
struct ClosingApp : RecordingApp {
  // Counts sends; channel_open turns false once two messages have gone out, like a page that
  // closed after its second message.
  std::atomic<int> sent{0};
  bool channel_open(const json&) override { return sent.load() < 2; }
  void channel_send(const json& ch, const std::string& m) override {
    ++sent;
    RecordingApp::channel_send(ch, m);
  }
};

// Ten events are streamed but the channel closes after two, so the backend must check the channel
// before each send and stop there.
TEST_F(Fetch, StreamStopsWhenThePageIsGone) {
  auto app = std::make_shared<ClosingApp>();
  auto r = test::invoke("backend_fetch", json{{"onEvent", 1}, {"url", url("/stream?n=10&ms=50")}}, app);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(test::wait_until(test::kStateWaitSecs, [&] { return app->sent.load() >= 2; }));
  // Time for the rest of the stream (ten events 50 ms apart) to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // Any send after the close would raise the count above 2.
  EXPECT_EQ(app->sent.load(), 2);
}

// A page slower than the backend: it takes messages only once the sender
// has stopped sending (then half of what waits), and records the most bytes
// that ever waited for it.
struct SlowPage : RecordingApp {
  std::condition_variable cv;
  // Each waiting message keeps its size and the delivery callback that the backend waits on.
  std::deque<std::pair<size_t, std::function<void()>>> waiting;
  // queued is the bytes of messages not yet delivered, peak is the highest value queued reached,
  // and body is the chunk text bytes received.
  size_t queued = 0, peak = 0, body = 0;
  // Set by any non-chunk event, which is the end of the stream.
  bool ended = false;
  // Plain sends go through the acked path with a no-op callback, so every message is counted in
  // one place.
  void channel_send(const json& ch, const std::string& m) override { channel_send_acked(ch, m, [] {}); }
  // The callback is not called here. It is held until drain releases it, and holding it is what
  // makes the backend wait.
  void channel_send_acked(const json&, const std::string& m, std::function<void()> delivered) override {
    std::lock_guard lk(mu);
    auto msg = json::parse(m);
    if (msg["event"] == "chunk") body += msg["data"]["text"].get<std::string>().size();
    else ended = true;
    queued += m.size();
    peak = std::max(peak, queued);
    waiting.emplace_back(m.size(), std::move(delivered));
    cv.notify_all();
  }
  // Delivers until the stream ended and nothing waits.
  void drain() {
    std::unique_lock lk(mu);
    for (;;) {
      const size_t before = waiting.size();
      // Waits 20 ms for a new message. While messages keep arriving it keeps waiting, so delivery
      // only starts once the sender has paused, which means it is blocked on its in-flight bound.
      const bool arrived = cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return waiting.size() != before; });
      if (arrived) continue;
      if (ended && waiting.empty()) return;
      // Delivers half of the waiting messages, rounded up: with 5 waiting, 3 are delivered; with 1
      // waiting, 1 is delivered.
      for (size_t i = 0, n = (waiting.size() + 1) / 2; i < n; ++i) {
        queued -= waiting.front().first;
        auto done = std::move(waiting.front().second);
        waiting.pop_front();
        // The lock is dropped around done() because the callback can let the backend send again,
        // and that send takes mu in channel_send_acked.
        lk.unlock();
        done();
        lk.lock();
      }
    }
  }
};

// The body as chunk messages to a slow page: the sender waits for the page,
// so no more than kFetchInFlightBytes of messages ever wait, and the whole
// body arrives.
TEST_F(Fetch, ChunkMessagesInFlightStayBoundedForASlowPage) {
  auto page = std::make_shared<SlowPage>();
  // The body is 48 MiB; 48u << 20 is that size in bytes, 50331648.
  auto r = test::invoke("backend_fetch", json{{"onEvent", 3}, {"url", url("/big?mib=48")}}, page);
  ASSERT_TRUE(r.ok) << r.value;
  // drain returns only after the end event and the last delivery, so the counters are final once
  // the lock is taken.
  page->drain();
  std::lock_guard lk(page->mu);
  EXPECT_EQ(page->body, 48u << 20);
  // peak counts whole JSON messages, not just body bytes, so the bound covers the message overhead
  // as well.
  EXPECT_LE(page->peak, kFetchInFlightBytes);
  // A peak of zero would mean that nothing was ever counted as queued.
  EXPECT_GT(page->peak, 0u);
}

}  // namespace
}  // namespace brivok::net

namespace brivok::net {
namespace {

// The fast paths must give byte for byte what the general ones give.
TEST(FetchEncoding, FastPathsMatchTheGeneralForms) {
  // The fixed seed makes every run test the same 2000 strings, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::string alphabet[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "/", "\xC3\xA9",
                                  "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    // The last piece appended can carry s up to 69 bytes past len.
    size_t len = rng() % 200;
    while (s.size() < len) {
      // Long plain runs exercise the wide steps.
      if (rng() % 4 == 0) s += std::string(rng() % 70, 'k');
      else s += alphabet[rng() % std::size(alphabet)];
    }
    // is_valid_utf8 must hold exactly when sanitize_utf8 leaves the string unchanged.
    EXPECT_EQ(is_valid_utf8(s), sanitize_utf8(s) == s) << ::testing::PrintToString(s);
    std::string clean = sanitize_utf8(s);
    EXPECT_EQ(chunk_message(clean), fetch_chunk_message(clean)) << ::testing::PrintToString(clean);
    // Feeding in two pieces gives the same text as sanitizing the whole.
    size_t cut = s.empty() ? 0 : rng() % s.size();
    Utf8Carry c;
    std::string out = c.feed(s.data(), cut);
    out += c.feed(s.data() + cut, s.size() - cut);
    out += c.finish();
    EXPECT_EQ(out, clean) << ::testing::PrintToString(s) << " cut " << cut;
  }
}

}  // namespace
}  // namespace brivok::net
