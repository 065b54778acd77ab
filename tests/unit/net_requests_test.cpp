/*
 * Tests the HTTP helpers against a Python fixture server shared by the whole suite: plain text
 * fetches, the proxy call that wraps status and body in a JSON text, charset decoding, download
 * naming, and streaming downloads. The server starts once in SetUpTestSuite, and every TEST_F
 * builds its URLs through url(), so the tests rely on that fixture's routes. The download tests
 * point XDG_CONFIG_HOME into a TempRoot, and the expectations show files landing in that root's
 * Downloads folder. DownloadNames is a plain TEST because it never touches the server.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <thread>

#include "net/http.hpp"
#include "net/requests.hpp"
#include "py_fixture.hpp"

namespace brivok::net {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempRoot;

class Requests : public ::testing::Test {
 protected:
  // One server serves the whole suite; it lives in a static pointer that TearDownTestSuite deletes
  // after the last test.
  static void SetUpTestSuite() { server_ = new test::PyServer("http_fixture.py"); }
  static void TearDownTestSuite() { delete server_; }
  // Turns a path and query into an absolute URL on the fixture server.
  static std::string url(const std::string& path) { return server_->url(path); }
  static test::PyServer* server_;
};
test::PyServer* Requests::server_ = nullptr;

TEST_F(Requests, GetJsonAnswersTextUnparsed) {
  auto html = http_get_json(url("/html"));
  ASSERT_TRUE(html.ok()) << html.error();
  EXPECT_EQ(*html, "<!doctype html><html><body>hello</body></html>");
  // Whatever charset the route declares, the helper returns UTF-8, so both routes must give
  // exactly the same bytes.
  EXPECT_EQ(*http_get_json(url("/text?charset=iso-8859-1")), "caf\xC3\xA9");
  EXPECT_EQ(*http_get_json(url("/text")), "caf\xC3\xA9");

  auto missing = http_get_json(url("/status/404"));
  ASSERT_FALSE(missing.ok());
  // The expected text carries the URL twice: once in the outer "HTTP GET failed" prefix and once
  // inside the status message.
  EXPECT_EQ(missing.error(), "HTTP GET failed (" + url("/status/404") + "): HTTP status client error (404 Not Found) for url (" +
                                 url("/status/404") + ")");
  // Redirects within http(s) are followed; other schemes are refused.
  auto redirected = http_get_json(url("/redirect?to=/html"));
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(*redirected, "<!doctype html><html><body>hello</body></html>");
  // The first hop is http, but a redirect that leads to a file: URL must still fail.
  auto to_file = http_get_json(url("/redirect?to=file:///etc/hostname"));
  EXPECT_FALSE(to_file.ok());
  auto file = http_get_json("file:///etc/hostname");
  ASSERT_FALSE(file.ok());
  // rfind(prefix, 0) == 0 only checks that the error starts with the prefix; the rest is the
  // client's own wording.
  EXPECT_EQ(file.error().rfind("HTTP GET failed (file:///etc/hostname): ", 0), 0u);
}

TEST_F(Requests, ProxyRequestMethodsStatusAndBody) {
  struct Case {
    std::optional<std::string> method;
    const char* sent;
  };
  // The known method names are matched case-insensitively, so "Post" is sent as POST. Any other
  // name, such as patch or head, is sent as GET, and so is no method at all.
  const Case cases[] = {{std::nullopt, "GET"}, {"delete", "DELETE"}, {"put", "PUT"}, {"Post", "POST"},
                        {"patch", "GET"},      {"head", "GET"}};
  for (const auto& c : cases) {
    // Each request carries a header and a body, so the echo route can show that both pass through
    // unchanged.
    auto r = http_proxy_request(url("/echo"), c.method, std::map<std::string, std::string>{{"Authorization", "Bearer k"}},
                                std::string("payload"), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    // The proxy answer is a JSON text {status, body}, and its body is the echo route's own JSON
    // text, so it is parsed twice.
    json answer = json::parse(*r);
    EXPECT_EQ(answer["status"], 200);
    json echo = json::parse(answer["body"].get<std::string>());
    EXPECT_EQ(echo["method"], c.sent) << c.method.value_or("(none)");
    EXPECT_EQ(echo["headers"]["authorization"], "Bearer k");
    // The user agent comes from the client itself, not from the caller's headers.
    EXPECT_EQ(echo["headers"]["user-agent"], "brivok-desktop/1.0");
    EXPECT_EQ(echo["body"], "payload");
  }
  auto err500 = http_proxy_request(url("/status/500"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // A 500 answer still counts as ok(): the HTTP status is reported inside the answer. Transport
  // failures, such as the timeout below, are what fail the call.
  ASSERT_TRUE(err500.ok());
  // The layout is exact and compact: status first, then body, with no spaces added.
  EXPECT_EQ(*err500, "{\"status\":500,\"body\":\"status 500\"}");

  auto quoted = http_proxy_request(url("/quote"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(json::parse(*quoted)["body"], "say \"hi\"\\ now\nbye");
  // The first space in the answer must be the one inside the body, three characters after "say".
  // That proves the serialisation adds no spaces of its own.
  EXPECT_EQ(quoted->find(' '), quoted->find("say") + 3);  // no spaces of its own

  // The timeout is 1 second, against a route that never answers.
  auto slow = http_proxy_request(url("/hang"), "post", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(slow.ok());
  // The error prefix uses the upper-cased method name, POST, even though "post" was passed in.
  EXPECT_EQ(slow.error().rfind("HTTP POST failed (" + url("/hang") + "): ", 0), 0u) << slow.error();
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  auto file = http_proxy_request("file:///etc/hostname", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(file.ok());
}

TEST_F(Requests, ThroughTheCommands) {
  // The command takes camelCase keys; its answer is the same JSON text that the C++ call returns.
  auto r = test::invoke("http_proxy_request", json{{"url", url("/status/201")}, {"method", "put"}, {"timeoutSecs", 5}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "{\"status\":201,\"body\":\"status 201\"}");  // a text, parsed by the page
  // A negative timeout is refused by the command.
  auto bad = test::invoke("http_proxy_request", json{{"url", url("/")}, {"timeoutSecs", -1}});
  EXPECT_FALSE(bad.ok);
  auto g = test::invoke("http_get_json", json{{"url", url("/html")}});
  EXPECT_TRUE(g.ok);
}

// Percent-encodes every byte that is not an ASCII letter or digit, so any text fits in a query
// parameter. For example, a space becomes "%20" and byte 0xE4 becomes "%E4".
std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      // Four bytes hold "%XX" plus the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST_F(Requests, AnswersAreDecodedByTheirCharset) {
  struct Case {
    const char* charset;
    const char* text;
  } cases[] = {
      {"gbk", "你好，世界"},       {"gb18030", "你好 𠀀 ☃"},   {"shift_jis", "こんにちは日本"},
      {"utf-16", "UTF-16 文本"},   {"utf-16le", "小端 text"}, {"big5", "繁體中文"},
      {"euc-kr", "안녕하세요"},    {"windows-1252", "€ café"}, {"iso-8859-1", "café"},
  };
  for (const auto& c : cases) {
    // The request names a charset and a text; both helpers must give the text back unchanged as
    // UTF-8.
    const std::string u = url(std::string("/encoded?charset=") + c.charset + "&text=" + url_encode(c.text));
    auto got = http_get_json(u);
    ASSERT_TRUE(got.ok()) << c.charset << ": " << got.error();
    EXPECT_EQ(*got, c.text) << c.charset;
    // The proxy decodes its body field the same way as http_get_json.
    auto proxied = http_proxy_request(u, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(proxied.ok()) << c.charset;
    EXPECT_EQ(json::parse(*proxied)["body"], c.text) << c.charset;
  }
  // A charset iconv does not know: the bytes are read as UTF-8.
  HttpResponse r;
  // body_text picks the decoding from the charset parameter of Content-Type.
  r.head.headers = {{"Content-Type", "text/plain; charset=x-none"}};
  r.body = "caf\xC3\xA9 \xFF";
  // Valid UTF-8 bytes are kept as they are, and the invalid 0xFF becomes U+FFFD, the replacement
  // character, whose bytes are EF BF BD.
  EXPECT_EQ(body_text(r), "caf\xC3\xA9 \xEF\xBF\xBD");
}

TEST(DownloadNames, PartsAndCandidates) {
  struct Case {
    const char* filename;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"photo.png", "photo.png", "photo (1).png"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
      {".env", ".env", ".env (1)"},
      {"", "download", "download (1)"},
      {"a/b/c/report.pdf", "report.pdf", "report (1).pdf"},
      {"..", "download", "download (1)"},
      {"noext", "noext", "noext (1)"},
      {"C:\\Users\\u\\report.pdf", "report.pdf", "report (1).pdf"},
      {"..\\..\\evil.sh", "evil.sh", "evil (1).sh"},
      {"a/b\\c.txt", "c.txt", "c (1).txt"},
      {"C:x.txt", "x.txt", "x (1).txt"},
  };
  for (const auto& c : cases) {
    // The parts are computed once; candidate 0 is the bare name, and candidate n adds " (n)".
    auto p = download_name_parts(c.filename);
    EXPECT_EQ(download_candidate(p, 0), c.first) << c.filename;
    EXPECT_EQ(download_candidate(p, 1), c.second) << c.filename;
  }
}

TEST_F(Requests, DownloadTakesTheNextFreeName) {
  TempRoot root;
  ScopedEnv cfg("XDG_CONFIG_HOME", (root.home() / ".config").string());
  fs::path downloads = root.home() / "Downloads";
  fs::create_directories(downloads);
  // The first two candidate names are already taken, so the next free one is "photo (2).png".
  test::write_text(downloads / "photo.png", "old");
  test::write_text(downloads / "photo (1).png", "old1");

  auto r = test::invoke("download_file", json{{"url", url("/html")}, {"filename", "photo.png"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (downloads / "photo (2).png").string());
  EXPECT_EQ(test::read_text(downloads / "photo (2).png"), "<!doctype html><html><body>hello</body></html>");
  EXPECT_EQ(test::read_text(downloads / "photo.png"), "old");  // never overwritten

  // Only the last path component is kept, so the file lands directly in Downloads.
  auto nested = download_file(url("/html"), "../../x/../evil.txt");
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(*nested, (downloads / "evil.txt").string());

  auto redirected = download_file(url("/redirect?to=/html"), "page.html");
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(test::read_text(downloads / "page.html"), "<!doctype html><html><body>hello</body></html>");

  auto empty = download_file(url("/empty"), "");
  ASSERT_TRUE(empty.ok()) << empty.error();
  // An empty filename falls back to "download", and an empty body still creates the file.
  EXPECT_EQ(*empty, (downloads / "download").string());

  auto missing = download_file(url("/status/404"), "gone.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Download failed with status 404 Not Found");
  auto odd = download_file(url("/status/599"), "gone.txt");
  // A status code with no reason phrase is reported as "<unknown status code>".
  EXPECT_EQ(odd.error(), "Download failed with status 599 <unknown status code>");
  // A failed status creates no file under the requested name.
  EXPECT_FALSE(fs::exists(downloads / "gone.txt"));

  auto cut = download_file(url("/cut"), "cut.bin");
  ASSERT_FALSE(cut.ok());
  // /cut breaks the body in mid-transfer; the partial file must be removed.
  EXPECT_EQ(cut.error().rfind("Failed to read response body: ", 0), 0u) << cut.error();
  EXPECT_FALSE(fs::exists(downloads / "cut.bin"));

  // Port 1 on loopback refuses the connection, so the request itself fails before any file is
  // made.
  auto refused = download_file("http://127.0.0.1:1/x", "r.txt");
  EXPECT_EQ(refused.error().rfind("Download request failed: ", 0), 0u);
  auto file = download_file("file:///etc/hostname", "h.txt");
  EXPECT_EQ(file.error().rfind("Download request failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(downloads / "h.txt"));
}

// Text answers are held in memory up to a bound with a clear error; a
// download streams into its file whatever its size and leaves no
// temporary file behind.
TEST_F(Requests, LargeAnswersAreBoundedAndDownloadsStream) {
  TempRoot root;
  ScopedEnv cfg("XDG_CONFIG_HOME", (root.home() / ".config").string());
  // 40 MiB is above the bound of 33554432 bytes (32 MiB); 31 MiB below stays under it.
  const std::string big = url("/big?mib=40");
  auto get = http_get_json(big);
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error(), "read response body failed: error decoding response body for url (" + big +
                             "): response body larger than 33554432 bytes");
  auto proxied = http_proxy_request(big, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(proxied.ok());
  // The proxy keeps to the same bound and gives the exact same message.
  EXPECT_EQ(proxied.error(), get.error());
  EXPECT_TRUE(http_get_json(url("/big?mib=31")).ok()) << "below the bound";

  auto saved = download_file(big, "big.bin");
  ASSERT_TRUE(saved.ok()) << saved.error();
  // 40u << 20 is 41943040 bytes: the whole body is on disk, with no bound applied.
  EXPECT_EQ(fs::file_size(*saved), 40u << 20);
  const fs::path downloads = root.home() / "Downloads";
  for (auto& e : fs::directory_iterator(downloads))
    EXPECT_EQ(e.path().filename(), "big.bin") << "nothing else is left";
  auto cut = download_file(url("/cut"), "cut.bin");
  ASSERT_FALSE(cut.ok());
  for (auto& e : fs::directory_iterator(downloads))
    EXPECT_EQ(e.path().filename(), "big.bin") << "a failed download leaves nothing";
}

TEST_F(Requests, ConcurrentDownloadsOfOneNameNeverShareAFile) {
  TempRoot root;
  ScopedEnv cfg("XDG_CONFIG_HOME", (root.home() / ".config").string());
  // Each transfer takes a while, so all of them pick their name before any writes.
  std::vector<std::thread> threads;
  // Each slot starts as an error, so a thread that never ran fails the assertion. The vector is
  // sized before the threads start, so it never reallocates while they write.
  std::vector<Result<std::string>> results(4, err("not run"));
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = download_file(url("/stream?n=2&ms=300"), "same.txt"); });
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    paths.insert(*r);
    EXPECT_NE(test::read_text(*r).find("data: 1"), std::string::npos);
  }
  // Four distinct paths means no two downloads picked the same name.
  EXPECT_EQ(paths.size(), results.size());
}

}  // namespace
}  // namespace brivok::net
