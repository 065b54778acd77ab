// backend_fetch with the body on the page's byte stream (bodyPipe): the
// bytes go unchanged into a stream socket, done/error follow on the channel.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/fetch.hpp"
#include "net/http.hpp"
#include "py_fixture.hpp"

namespace brivok::net {
namespace {

using test::RecordingApp;

// A page with a byte stream: each opened pipe is a socket pair whose read
// end the test keeps.
struct PipeApp : RecordingApp {
  std::atomic<int> opened{0};
  int reader = -1;
  bool have_pipe = true;
  bool page_open = true;
  bool channel_open(const json&) override { return page_open; }
  int open_body_pipe(const json& channel) override {
    EXPECT_EQ(channel, (json{{"id", 7}}));
    ++opened;
    if (!have_pipe) return -1;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    reader = sv[1];
    return sv[0];
  }
  ~PipeApp() override {
    if (reader >= 0) ::close(reader);
  }
  std::vector<json> events() {
    std::lock_guard lk(mu);
    std::vector<json> out;
    for (const auto& [ch, m] : messages) out.push_back(m);
    return out;
  }
};

// Reads until the end of the stream (the writer closed its end).
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One read: whatever has arrived (blocks until something has).
std::string read_some(int fd) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Waits until the channel's last message is done or error (the stream's end).
std::vector<json> wait_end(PipeApp& app) {
  for (int i = 0; i < test::kStateWaitSecs * 100; ++i) {
    auto ev = app.events();
    if (!ev.empty() && (ev.back()["event"] == "done" || ev.back()["event"] == "error")) return ev;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return app.events();
}

class FetchPipe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::PyServer("http_fixture.py"); }
  static void TearDownTestSuite() { delete server_; }
  static std::string url(const std::string& path) { return server_->url(path); }
  static test::Recorded fetch(std::shared_ptr<PipeApp> app, json args) {
    args["onEvent"] = json{{"id", 7}};
    args["bodyPipe"] = true;
    return test::invoke("backend_fetch", args, app);
  }
  static void step(const std::string& key) {
    HttpRequest r(url("/step?key=" + key), limits::kTextAnswer);
    r.use_proxy = false;
    ASSERT_TRUE(http_perform(r).ok());
  }
  static test::PyServer* server_;
};
test::PyServer* FetchPipe::server_ = nullptr;

TEST_F(FetchPipe, BodyBytesArriveUnchangedThenDone) {
  std::string text_block;
  {
    // The fixture's text line (quotes, backslashes, line breaks, CJK), 64 bytes.
    const std::string line = "{\"content\":\"\xE5\xBC\x95\xE5\x8F\xB7 \\\"q\\\" C:\\\\dir\\n\xE4\xBC\x9A\xE8\xAF\x9D \xE6\xA8\xA1\xE5\x9E\x8B\",\"n\":123456789}\n";
    while (text_block.size() < 65536) text_block += line;
    text_block.resize(65536);
  }
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: see size
    size_t size;
  };
  std::string big_text;
  for (int i = 0; i < 48; ++i) big_text += text_block;  // 3 MiB
  const Case cases[] = {
      {"/big?mib=3&text=1", 200, big_text, big_text.size()},
      {"/text?charset=latin-1", 200, "caf\xE9", 4},  // not UTF-8: passed as it is, not replaced
      {"/quote", 200, "say \"hi\"\\ now\nbye", 17},
      {"/status/404", 404, "status 404", 10},
      {"/empty", 200, "", 0},
      {"/nocontent", 204, "", 0},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<PipeApp>();
    auto r = fetch(app, {{"url", url(c.path)}});
    ASSERT_TRUE(r.ok) << c.path << " " << r.value;
    EXPECT_EQ(r.value["status"], c.status) << c.path;
    EXPECT_EQ(r.value["bodyPipe"], true) << c.path;
    ASSERT_EQ(app->opened.load(), 1) << c.path;
    std::string got = read_to_end(app->reader);
    EXPECT_EQ(got.size(), c.size) << c.path;
    EXPECT_TRUE(got == c.body) << c.path;
    // No chunk messages: only the end, after the bytes' end.
    EXPECT_EQ(wait_end(*app), (std::vector<json>{json{{"event", "done"}}})) << c.path;
  }
}

TEST_F(FetchPipe, EachEventPassesBeforeTheNextIsSent) {
  auto app = std::make_shared<PipeApp>();
  auto r = fetch(app, {{"url", url("/stepped?key=ev&n=3")}});
  ASSERT_TRUE(r.ok) << r.value;
  // The server sends the next event only after /step: what a read gives here
  // was handed on without waiting for more.
  EXPECT_EQ(read_some(app->reader), "data: 0\n\n");
  step("ev");
  EXPECT_EQ(read_some(app->reader), "data: 1\n\n");
  step("ev");
  EXPECT_EQ(read_to_end(app->reader), "data: 2\n\n");
  EXPECT_EQ(wait_end(*app), (std::vector<json>{json{{"event", "done"}}}));
}

TEST_F(FetchPipe, BrokenBodyEndsTheBytesThenSendsTheError) {
  auto app = std::make_shared<PipeApp>();
  auto r = fetch(app, {{"url", url("/cut")}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(read_to_end(app->reader), "0123456789");
  auto ev = wait_end(*app);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "error");
  EXPECT_FALSE(ev[0]["data"]["message"].get<std::string>().empty());
}

TEST_F(FetchPipe, RejectedRequestsOpenNoPipeAndSendNothing) {
  const char* urls[] = {"https://127.0.0.1:1/", "http://127.0.0.1.example/", "http://127.0.0.1:1/x"};
  for (const char* u : urls) {
    auto app = std::make_shared<PipeApp>();
    auto r = fetch(app, {{"url", u}});
    EXPECT_FALSE(r.ok) << u;
    EXPECT_EQ(app->opened.load(), 0) << u;
    EXPECT_TRUE(app->events().empty()) << u;
  }
}

TEST_F(FetchPipe, WithoutAByteStreamTheBodyComesAsChunks) {
  struct Case {
    bool have_pipe;
    bool page_open;
  };
  for (Case c : {Case{false, true}, Case{true, false}}) {
    auto app = std::make_shared<PipeApp>();
    app->have_pipe = c.have_pipe;
    app->page_open = c.page_open;
    auto r = fetch(app, {{"url", url("/quote")}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["bodyPipe"], false);
    EXPECT_EQ(app->opened.load(), c.page_open ? 1 : 0);
    if (!c.page_open) continue;  // a page that is gone gets nothing
    auto ev = wait_end(*app);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], (json{{"event", "chunk"}, {"data", {{"text", "say \"hi\"\\ now\nbye"}}}}));
    EXPECT_EQ(ev[1], (json{{"event", "done"}}));
  }
}

TEST_F(FetchPipe, AReaderThatLeavesStopsTheTransfer) {
  auto app = std::make_shared<PipeApp>();
  auto r = fetch(app, {{"url", url("/stepped?key=gone&n=3")}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(read_some(app->reader), "data: 0\n\n");
  ::close(app->reader);
  app->reader = -1;
  step("gone");
  step("gone");
  // The next write finds the reader gone: the stream ends without done or
  // error (as when the page is gone), however long one waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(app->events().empty());
}

TEST(FetchWriteAll, WritesEverythingAndReportsAGoneReader) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string data(3 << 20, 'q');
  std::thread t([&] { EXPECT_EQ(read_to_end(sv[1]), data); });
  EXPECT_TRUE(write_all(sv[0], data.data(), data.size()));
  ::close(sv[0]);
  t.join();
  ::close(sv[1]);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // A pipe whose reader is gone: false, and the process lives on (no SIGPIPE).
  EXPECT_FALSE(write_all(p[1], "x", 1));
  ::close(p[1]);
}

}  // namespace
}  // namespace brivok::net
