// The page's HTTP plugin against a real loopback server: the scope, a request
// in steps, a body read piece by piece, cancels, unknown ids and what a page
// reload frees.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "net/http_plugin.hpp"
#include "platform/minisign.hpp"
#include "py_fixture.hpp"

namespace brivok::net::http_plugin {
namespace {

// Waits for one answer of an asynchronous call (bounded so that a lost
// answer fails the test instead of hanging it).
Result<json> await(const std::function<void(Answer)>& call) {
  // The promise is shared so that a callback arriving after the wait has given up still has a live
  // promise to set.
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  call([p](Result<json> r) { p->set_value(std::move(r)); });
  // Sixty seconds bounds the wait, and a missing answer becomes the error "no answer".
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return err("no answer");
  return f.get();
}

// Transfer threads still running in this process.
int transfer_threads() {
  int n = 0;
  // Linux lists one directory per thread under /proc/self/task. A result of -1 means the list
  // could not be read, which wait_for_no_transfers treats as threads still running.
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    // Skips the . and .. entries.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // comm holds the thread name, and only threads named "http plugin" are counted.
    if (name == "http plugin") ++n;
  }
  ::closedir(d);
  return n;
}

bool wait_for_no_transfers() {
  // Polls every 10 ms, up to 2000 times (about 20 seconds), before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (transfer_threads() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string decode(const json& piece) {
  // Pieces carry their bytes as base64 in data. An undecodable piece becomes a marker text that
  // fails any comparison with real body bytes.
  auto bytes = minisign::base64_decode(piece.at("data").get<std::string>());
  return bytes.ok() ? bytes.value() : "<bad base64>";
}

class HttpPlugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::PyServer("http_fixture.py"); }
  static void TearDownTestSuite() { delete server_; }
  static std::string url(const std::string& path) { return server_->url(path); }
  static test::PyServer* server_;

  // A fresh Sessions for each test makes open counts start at zero, while the server is shared by
  // the suite.
  Sessions plugin;
  // The page id that owns every request these helpers make.
  const std::string page = "main";

  Result<json> send(std::uint64_t rid) {
    // The lambda runs inside await, before send returns, so its reference captures are only used
    // while this frame is alive.
    return await([&](Answer a) { plugin.send(page, {{"rid", rid}}, std::move(a)); });
  }
  Result<json> read(std::uint64_t rid) {
    return await([&](Answer a) { plugin.read_body(page, {{"rid", rid}}, std::move(a)); });
  }
  // fetch, then fetch_send: the head.
  json open(const json& request) {
    // fetch only registers the request and returns its id; nothing is sent until send.
    auto rid = plugin.fetch(page, request);
    EXPECT_TRUE(rid.ok()) << rid.error();
    if (!rid.ok()) return json();
    // The head answer holds status, headers and a rid that names the body, which is different from
    // the request id.
    auto head = send(rid.value().get<std::uint64_t>());
    EXPECT_TRUE(head.ok()) << head.error();
    return head.ok() ? head.value() : json();
  }
  // Reads a body to its end marker; every piece is bounded.
  std::string read_all(std::uint64_t body, size_t* pieces = nullptr) {
    std::string out;
    // n counts data pieces only; the end marker is not counted.
    for (size_t n = 0;; ++n) {
      auto piece = read(body);
      EXPECT_TRUE(piece.ok()) << piece.error();
      if (!piece.ok()) return out;
      // The end marker carries empty data, and after it the body id is freed (see the byte-exact
      // test).
      if (piece.value()["end"] == true) {
        EXPECT_EQ(piece.value()["data"], "");
        if (pieces) *pieces = n;
        return out;
      }
      std::string bytes = decode(piece.value());
      // Each data piece is non-empty and no larger than kPieceMax.
      EXPECT_GT(bytes.size(), 0u);
      EXPECT_LE(bytes.size(), kPieceMax);
      out += bytes;
    }
  }
};
test::PyServer* HttpPlugin::server_ = nullptr;

TEST_F(HttpPlugin, ScopeIsPlainHttpToTheLoopbackNames) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/echo", true},
      {"http://localhost:" + port + "/echo", true},
      {"http://127.0.0.1", true},
      {"http://localhost/x?y#z", true},
      {"https://127.0.0.1:" + port + "/", false},
      {"ftp://127.0.0.1/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost.evil.com:" + port + "/", false},
      {"http://localhost@evil.com/", false},
      {"http://evil.com@localhost/", false},  // credentials: not the plain pattern
      {"http://127.0.0.1:" + port + "@evil.com/", false},
      {"http://127.0.0.10/", false},
      {"http://[::1]:" + port + "/", false},
      {"http://LOCALHOST/", false},
      {"HTTP://127.0.0.1/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:80x/", false},
      {"http://127.0.0.1\\@evil.com/", false},
      {"http://127.0.0.1%2eevil.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = plugin.fetch(page, {{"url", c.url}});
    EXPECT_EQ(r.ok(), c.allowed) << c.url;
    if (!c.allowed && !r.ok()) {
      // The URL as sent, a backslash shown doubled (escape_control_characters).
      std::string shown = c.url;
      // A second backslash is inserted before each one found, and at += 2 steps past both so the
      // inserted one is not found again. A URL holding one backslash is shown with two.
      for (size_t at = 0; (at = shown.find('\\', at)) != std::string::npos; at += 2) shown.insert(at, 1, '\\');
      EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + shown);
    }
  }
}

// fetch itself rejects each bad argument with its own message, and no rejected request is left
// open.
TEST_F(HttpPlugin, ArgumentsAreChecked) {
  const std::string u = url("/echo");
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "a url is required"},
      {{{"url", u}, {"method", "GE T"}}, "invalid method"},
      {{{"url", u}, {"headers", {{"Bad Name", "x"}}}}, "invalid header name: Bad Name"},
      {{{"url", u}, {"headers", {{"X-A", "a\r\nX-Injected: 1"}}}}, "invalid header value for X-A"},
      {{{"url", u}, {"headers", json::array({json::array({"X-A"})})}}, "headers must be [name, value] pairs"},
      {{{"url", u}, {"body", json::array({1, 256})}}, "body bytes must be numbers from 0 to 255"},
      {{{"url", u}, {"body", 5}}, "body must be text or a list of bytes"},
      {{{"url", u}, {"timeoutMs", 0}}, "timeoutMs must be a positive whole number of milliseconds"},
  };
  for (const auto& c : cases) {
    auto r = plugin.fetch(page, c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(plugin.open_count(page), 0u);
}

// A text body, a byte-list body, no body and OPTIONS each go through fetch, send and the body
// reads. The echo shows the method, custom header and body, and content-length is checked only
// when a body was given.
TEST_F(HttpPlugin, RequestInStepsWithMethodHeadersAndBodies) {
  struct Case {
    json body;
    const char* method;
    const char* sent_method;
    size_t sent_length;
    std::string echoed;  // the server decodes the body as UTF-8
  } cases[] = {
      {"{\"q\":\"引号\"}", "post", "POST", 14, "{\"q\":\"引号\"}"},
      {json::array({0, 1, 255, 10}), "PUT", "PUT", 4, std::string("\0\1", 2) + "\xEF\xBF\xBD\n"},
      {nullptr, nullptr, "GET", 0, ""},
      {nullptr, "OPTIONS", "OPTIONS", 0, ""},
  };
  for (const auto& c : cases) {
    // Request headers are given as [name, value] pairs, the form the argument check accepts.
    json req = {{"url", url("/echo")}, {"headers", json::array({json::array({"X-Trace", "t1"})})}};
    if (c.method) req["method"] = c.method;
    if (!c.body.is_null()) req["body"] = c.body;
    json head = open(req);
    ASSERT_TRUE(head.is_object()) << c.sent_method;
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["statusText"], "OK");
    EXPECT_EQ(head["url"], url("/echo"));
    bool typed = false;
    // Response headers come back as [name, value] pairs, and the echo endpoint's JSON content type
    // must be among them.
    for (const auto& h : head["headers"]) typed = typed || (h[0] == "Content-Type" && h[1] == "application/json");
    EXPECT_TRUE(typed) << head["headers"].dump();
    json echo = json::parse(read_all(head["rid"].get<std::uint64_t>()));
    EXPECT_EQ(echo["method"], c.sent_method);
    EXPECT_EQ(echo["headers"]["x-trace"], "t1");
    // The byte list sends 0, 1, 255 and 10 as raw bytes. The server's UTF-8 decoding turns 255
    // into replacement bytes in the echo, while the other bytes come back as they were.
    EXPECT_EQ(echo["body"], c.echoed);
    if (!c.body.is_null()) {
      EXPECT_EQ(echo["headers"]["content-length"], std::to_string(c.sent_length));
    }
  }
  EXPECT_EQ(plugin.open_count(page), 0u) << "a body read to its end frees it";
}

// Every byte is checked against the server's pattern (i*131 + i/256) % 256: byte 0 is 0, byte 1 is
// 131, and byte 256 is (33536 + 1) % 256 = 1.
TEST_F(HttpPlugin, BodyStreamsInBoundedPiecesByteExact) {
  const size_t n = 1000003;
  json head = open({{"url", url("/bytes?n=" + std::to_string(n))}});
  ASSERT_TRUE(head.is_object());
  const std::uint64_t body = head["rid"];
  size_t pieces = 0;
  std::string got = read_all(body, &pieces);
  std::string want(n, '\0');
  for (size_t i = 0; i < n; ++i) want[i] = static_cast<char>((i * 131 + i / 256) % 256);
  ASSERT_EQ(got.size(), n);
  // EXPECT_TRUE on == avoids printing a megabyte of bytes on failure.
  EXPECT_TRUE(got == want);
  // There are at least n / kPieceMax pieces, since no piece is larger than kPieceMax.
  EXPECT_GE(pieces, n / kPieceMax);
  // After the end marker the body id is gone, so another read fails.
  auto after = read(body);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "unknown body id: " + std::to_string(body));
  // The transfer thread must exit once its body has been read to the end.
  EXPECT_TRUE(wait_for_no_transfers());
}

// Non-2xx statuses and a 302 are answered as heads with their own bodies; the redirect is not
// followed.
TEST_F(HttpPlugin, StatusesAndRedirectsAreAnsweredAsTheyCome) {
  struct Case {
    std::string path;
    long status;
    const char* text;
    std::string body;
  } cases[] = {
      {"/status/404", 404, "Not Found", "status 404"},
      {"/empty", 200, "OK", ""},
      {"/redirect?to=http://example.com/", 302, "Found", "moved"},  // not followed
  };
  for (const auto& c : cases) {
    json head = open({{"url", url(c.path)}});
    ASSERT_TRUE(head.is_object()) << c.path;
    EXPECT_EQ(head["status"], c.status);
    EXPECT_EQ(head["statusText"], c.text);
    EXPECT_EQ(read_all(head["rid"]), c.body) << c.path;
  }
}

TEST_F(HttpPlugin, FailuresAreErrors) {
  // Nothing listens on the port of a server that has gone.
  int gone_port = 0;
  {
    test::PyServer gone("http_fixture.py");
    gone_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(gone_port) + "/x";
  auto rid = plugin.fetch(page, {{"url", refused}, {"method", "delete"}});
  ASSERT_TRUE(rid.ok());
  auto head = send(rid.value().get<std::uint64_t>());
  ASSERT_FALSE(head.ok());
  // The method appears upper-cased in the error message.
  EXPECT_EQ(head.error().rfind("HTTP DELETE failed (" + refused + "): ", 0), 0u) << head.error();
  // A failed send frees the request, so a second send finds no such id.
  auto again = send(rid.value().get<std::uint64_t>());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "unknown request id: " + std::to_string(rid.value().get<std::uint64_t>()));

  // A body cut short: the read that meets the cut answers the client's error.
  json cut = open({{"url", url("/cut")}});
  ASSERT_TRUE(cut.is_object());
  std::string got;
  Result<json> piece = json();
  while ((piece = read(cut["rid"])).ok() && piece.value()["end"] == false) got += decode(piece.value());
  // The read that meets the cut answers an error instead of an end marker, and the body is freed
  // as well.
  ASSERT_FALSE(piece.ok());
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(plugin.open_count(page), 0u);
}

TEST_F(HttpPlugin, CancelMidBodyStopsTheTransferAndFreesIt) {
  json head = open({{"url", url("/stream?n=400&ms=20")}});
  ASSERT_TRUE(head.is_object());
  const std::uint64_t body = head["rid"];
  auto first = read(body);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(decode(first.value()).rfind("data: 0 ", 0), 0u);
  // A read waiting for the next piece when the cancel comes answers "canceled".
  auto waiting = std::make_shared<std::promise<Result<json>>>();
  plugin.read_body(page, {{"rid", body}}, [waiting](Result<json> r) { waiting->set_value(std::move(r)); });
  auto cancel = plugin.cancel_body(page, {{"rid", body}});
  ASSERT_TRUE(cancel.ok()) << cancel.error();
  EXPECT_EQ(cancel.value(), json(nullptr));
  auto w = waiting->get_future().get();
  // The pending read answers either canceled or, if a piece was ready first, a normal piece that
  // is not the end marker.
  EXPECT_TRUE(!w.ok() ? w.error() == "canceled" : w.value()["end"] == false);  // or the piece it got first
  auto after = read(body);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "unknown body id: " + std::to_string(body));
  EXPECT_EQ(plugin.open_count(page), 0u);
  EXPECT_TRUE(wait_for_no_transfers()) << "the transfer goes on after its cancel";
}

TEST_F(HttpPlugin, CancelBeforeTheHeadAnswersTheSendWithCanceled) {
  auto rid = plugin.fetch(page, {{"url", url("/hang")}});
  ASSERT_TRUE(rid.ok());
  auto p = std::make_shared<std::promise<Result<json>>>();
  // The send is started without waiting, so the cancel arrives while the send is pending and must
  // answer it with canceled.
  plugin.send(page, {{"rid", rid.value()}}, [p](Result<json> r) { p->set_value(std::move(r)); });
  auto c = plugin.cancel(page, {{"rid", rid.value()}});
  ASSERT_TRUE(c.ok()) << c.error();
  auto head = p->get_future().get();
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error(), "canceled");
  EXPECT_EQ(plugin.open_count(page), 0u);
  EXPECT_TRUE(wait_for_no_transfers());

  // A request never sent is freed by its cancel as well.
  auto unsent = plugin.fetch(page, {{"url", url("/echo")}});
  ASSERT_TRUE(unsent.ok());
  EXPECT_TRUE(plugin.cancel(page, {{"rid", unsent.value()}}).ok());
  EXPECT_EQ(plugin.open_count(page), 0u);
}

// A wrong id, another page's id, a request id used as a body id, and a non-numeric or missing rid
// are each rejected, and none of these calls frees the real request.
TEST_F(HttpPlugin, UnknownIdsAndOtherPagesIdsAreErrors) {
  auto rid = plugin.fetch(page, {{"url", url("/echo")}});
  ASSERT_TRUE(rid.ok());
  const std::uint64_t id = rid.value();
  const std::string other = "org-editor-popup";
  struct Case {
    const char* command;
    std::string owner;
    json args;
    std::string error;
  } cases[] = {
      {"fetch_send", page, {{"rid", 987654}}, "unknown request id: 987654"},
      {"fetch_read_body", page, {{"rid", 987654}}, "unknown body id: 987654"},
      {"fetch_cancel", page, {{"rid", 987654}}, "unknown request id: 987654"},
      {"fetch_cancel_body", page, {{"rid", 987654}}, "unknown body id: 987654"},
      {"fetch_send", other, {{"rid", id}}, "unknown request id: " + std::to_string(id)},
      {"fetch_cancel", other, {{"rid", id}}, "unknown request id: " + std::to_string(id)},
      {"fetch_read_body", page, {{"rid", id}}, "unknown body id: " + std::to_string(id)},  // a request, not a body
      {"fetch_send", page, {{"rid", "1"}}, "a numeric rid is required"},
      {"fetch_read_body", page, json::object(), "a numeric rid is required"},
  };
  for (const auto& c : cases) {
    const std::string cmd = c.command;
    Result<json> r = json();
    // The asynchronous commands go through await, while the two cancels answer directly.
    if (cmd == "fetch_send") r = await([&](Answer a) { plugin.send(c.owner, c.args, std::move(a)); });
    else if (cmd == "fetch_read_body") r = await([&](Answer a) { plugin.read_body(c.owner, c.args, std::move(a)); });
    else if (cmd == "fetch_cancel") r = plugin.cancel(c.owner, c.args);
    else r = plugin.cancel_body(c.owner, c.args);
    ASSERT_FALSE(r.ok()) << cmd << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << cmd;
  }
  EXPECT_EQ(plugin.open_count(page), 1u) << "the other page's calls left the request alone";
}

// release frees a page's sent request with its body and its unsent request, and stops the transfer
// thread. The other page's request stays open.
TEST_F(HttpPlugin, APageReloadFreesEverythingOfThatPageOnly) {
  json head = open({{"url", url("/stream?n=400&ms=20")}});
  ASSERT_TRUE(head.is_object());
  auto unsent = plugin.fetch(page, {{"url", url("/echo")}});
  auto kept = plugin.fetch("org-editor-popup", {{"url", url("/echo")}});
  ASSERT_TRUE(unsent.ok() && kept.ok());
  EXPECT_EQ(plugin.open_count(page), 3u);  // a request with its body, and one unsent
  plugin.release(page);
  EXPECT_EQ(plugin.open_count(page), 0u);
  EXPECT_EQ(plugin.open_count("org-editor-popup"), 1u);
  EXPECT_FALSE(read(head["rid"]).ok());
  EXPECT_TRUE(wait_for_no_transfers());
}

}  // namespace
}  // namespace brivok::net::http_plugin
