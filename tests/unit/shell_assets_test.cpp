// Embedded assets: lookup chain, content types, script hashes and the
// security-policy header; the asset protocol's path rule; the capability.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "manifest/capability.hpp"
#include "manifest/manifest.hpp"
#include "platform/asset_table.hpp"
#include "platform/local_asset.hpp"
#include "platform/csp_hash.hpp"
#include "platform/fsutil.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;

using assets::AssetTable;

// Image bytes that content_type recognizes by their content; sizeof kPng - 1 drops the literal's
// terminating NUL but keeps the NULs embedded in the middle, which a C-string constructor would
// cut off.
const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// A small release folder: the page, two scripts, a style sheet, an image and
// a nested page.
struct Fixture {
  std::vector<std::string> stored;
  AssetTable table;
  Fixture() {
    std::vector<std::pair<std::string, std::string>> files = {
        {"/index.html", "<html><script>theme()</script><div id=root></div></html>"},
        {"/assets/index-abc.js", "console.log(1);\n"},
        {"/assets/chunk-def.js", "export const x = 2;\r\n"},
        {"/assets/index-abc.css", "body{}"},
        {"/logo.png", std::string(kPng, sizeof kPng - 1)},
        {"/docs/index.html", "<p>docs</p>"},
        {"/about.html", "<p>about</p>"},
    };
    // Reserving up front stops stored from reallocating while the loop appends, so each string the
    // table was given through stored.back() stays at the same place for the whole fixture.
    stored.reserve(files.size());
    for (auto& [k, v] : files) {
      // The table is filled with brotli-compressed bytes, while the hashes below are taken from
      // the uncompressed source v.
      stored.push_back(assets::brotli_encode(v));
      table.add_file(k, stored.back());
      // Only names ending in ".js" add a script hash, in insertion order; the CRLF chunk is hashed
      // as written, and CspHash shows this equals the hash of its LF form.
      if (k.size() > 3 && k.compare(k.size() - 3, 3, ".js") == 0) table.add_script_hash(csp::script_hash(v));
    }
    // Only /index.html gets an inline page hash; /docs/index.html and /about.html have none, which
    // the nested-page check in the policy test depends on.
    table.add_page_hash("/index.html", csp::script_hash("theme()"));
  }
};

// Each case gives a request, the file expected to answer it, the content type sent and whether a
// policy header comes with it.
TEST(AssetTable, LookupChainAndContentTypes) {
  Fixture f;
  const auto& policy = manifest::security_policy();
  struct Case {
    const char* request;
    const char* file;
    const char* type;
    bool csp;
  } cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript", false},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css", false},
      {"/logo.png", "/logo.png", "image/png", false},
      // Percent-decoded, trailing slash removed.
      {"/assets/index%2Dabc.js/", "/assets/index-abc.js", "text/javascript", false},
      // path.html, then path/index.html
      {"/about", "/about.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      // A missing script answers the page, typed by the requested extension.
      {"/assets/missing-123.js", "/index.html", "text/javascript", true},
      {"/web/logo.png", "/index.html", "image/png", true},
      {"/web/manifest.json", "/index.html", "application/json", true},
  };
  for (const auto& c : cases) {
    // serve runs the lookup chain (exact name, name.html, name/index.html, then the root page) and
    // builds the header from the manifest policy.
    auto r = assets::serve(f.table, c.request, policy);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->file, c.file) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    // The header follows the file actually served, not the type: a missing script answered by
    // index.html still carries it while being typed text/javascript.
    EXPECT_EQ(r->csp.has_value(), c.csp) << c.request;
    // table.get gives the decompressed content, so the body is checked against the original text
    // of the answering file.
    EXPECT_EQ(r->body, *f.table.get(c.file)) << c.request;
  }
  // The signature wins over the extension.
  EXPECT_EQ(assets::content_type(std::string(kPng, sizeof kPng - 1), "/x.txt"), "image/png");
}

TEST(AssetTable, DamagedStreamFallsThroughToThePage) {
  Fixture f;
  // Stored as-is rather than compressed, so decoding it fails.
  std::string broken = "not brotli at all";
  f.table.add_file("/broken.js", broken);
  // get answers nothing for a stream it cannot decompress, and serve treats that like a missing
  // file and falls back to the root page.
  EXPECT_FALSE(f.table.get("/broken.js"));
  auto r = assets::serve(f.table, "/broken.js", manifest::security_policy());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file, "/index.html");
}

TEST(AssetTable, PolicyHeaderListsEveryScriptHashThenThePageHash) {
  Fixture f;
  auto r = assets::serve(f.table, "/", manifest::security_policy());
  ASSERT_TRUE(r && r->csp);
  const std::string& csp = *r->csp;
  // Cuts the header from "script-src" up to the next ';', isolating that one directive.
  std::string script_src = csp.substr(csp.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  // Fixed sources first, then the two script hashes in fixture order, then the page hash last; the
  // second script hash is of the LF form although the stored file uses CRLF.
  std::string expected = "script-src 'self' 'unsafe-inline' 'unsafe-eval' https://js.cdn.brivok.com "
                         "https://static.cdn.brivok.com " +
                         csp::script_hash("console.log(1);\n") + " " + csp::script_hash("export const x = 2;\n") + " " +
                         csp::script_hash("theme()");
  EXPECT_EQ(script_src, expected);
  // Other directives are sent as the manifest gives them, in order.
  // Sockets go where requests may: ws: to any loopback port, wss: to any https origin.
  EXPECT_EQ(csp.rfind("default-src 'self'; connect-src 'self' http://127.0.0.1:* http://localhost:* https://* "
                      "ws://127.0.0.1:* ws://localhost:* wss://*; ",
                      0),
            0u);
  // The docs view frames the backend's loopback origin.
  EXPECT_NE(csp.find("; frame-src 'self' http://127.0.0.1:18901 http://localhost:18901 https://*.brivok.com"),
            std::string::npos);
  // A nested page has no inline hash of its own, only the script hashes.
  auto docs = assets::serve(f.table, "/docs/", manifest::security_policy());
  // The nested page gets the script hashes but not the root page's inline hash.
  EXPECT_EQ(docs->csp->find(csp::script_hash("theme()")), std::string::npos);
  EXPECT_NE(docs->csp->find(csp::script_hash("console.log(1);\n")), std::string::npos);
}

TEST(CspHash, CrLfFileHashesLikeItsLfForm) {
  // CRLF pairs are turned into LF before hashing, so both texts give the same hash; a CR with no
  // LF after it is kept and changes the hash.
  EXPECT_EQ(csp::script_hash("a();\r\nb();\r\n"), csp::script_hash("a();\nb();\n"));
  EXPECT_NE(csp::script_hash("a();\rb();"), csp::script_hash("a();\nb();"));  // a lone CR stays
  std::string h = csp::script_hash("");
  EXPECT_EQ(h, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 53 characters: two quotes, the seven-character "sha256-" prefix and 44 base64 characters for
  // the 32-byte digest.
  EXPECT_EQ(h.size(), 53u);
}

TEST(CspHash, InlineScriptsOfAPage) {
  std::string html =
      "<head><SCRIPT>one()</SCRIPT><script type=\"module\" src=\"/a.js\"></script>"
      "<script data-src=\"x\">two()</script><scripts>no</scripts></head>";
  // Tags match without regard to case, a script with a src attribute gives no inline text,
  // data-src does not count as src, and a tag named scripts is not a script.
  EXPECT_EQ(csp::inline_scripts(html), (std::vector<std::string>{"one()", "two()"}));
}

TEST(CspHash, Base64Padding) {
  EXPECT_EQ(csp::base64(""), "");
  EXPECT_EQ(csp::base64("f"), "Zg==");
  EXPECT_EQ(csp::base64("fo"), "Zm8=");
  EXPECT_EQ(csp::base64("foo"), "Zm9v");
  // Three bytes give four characters with no padding: the bits split as 111111 111111 111011
  // 111101, which is 63, 63, 59, 61, or "//79".
  EXPECT_EQ(csp::base64(std::string("\xff\xfe\xfd", 3)), "//79");
}

TEST(AssetProtocol, ParentStepsAreRefused) {
  const std::string refusal = "cannot traverse directory, rewrite the path without the use of `../`";
  struct Case {
    const char* request;
    const char* path;
    bool refused;
  } cases[] = {
      {"/home/u/pic.png", "/home/u/pic.png", false},
      {"/home/u/my%20pic.png", "/home/u/my pic.png", false},
      {"/home/u/..hidden/a", "/home/u/..hidden/a", false},
      {"/home/u/../etc/passwd", "", true},
      {"/home/u/%2E%2E/etc/passwd", "", true},
      {"/..", "", true},
  };
  for (const auto& c : cases) {
    // The request is percent-decoded before the check, so %2E%2E is refused like "..", while a
    // segment that only starts with two dots, such as "..hidden", is accepted.
    auto r = assets::local_asset_path(c.request);
    if (c.refused) {
      EXPECT_EQ(r.error, refusal) << c.request;
    } else {
      // An empty error means the path was accepted and r.path holds the decoded form.
      EXPECT_EQ(r.error, "") << c.request;
      EXPECT_EQ(r.path, c.path) << c.request;
    }
  }
}

// What an asset address names: only a regular file (or a link to one) is
// served; a FIFO, a device, a folder, a socket or a link to a FIFO is refused
// at once. A watchdog opens the FIFOs' writing ends should the open wait for
// one, so a blocking open fails the test instead of hanging it.
TEST(AssetProtocol, OnlyRegularFilesAreOpenedAndNothingWaits) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const fs::path fifo = d / "fifo", file = d / "pic.png", folder = d / "folder", sock = d / "sock";
  // Nobody holds the writing end of this FIFO, so a blocking open of it for reading would wait for
  // ever; that is the hang the watchdog guards against.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::write_text(file, "PNG bytes");
  fs::create_directory(folder);
  fs::create_symlink(fifo, d / "to-fifo");
  fs::create_symlink(file, d / "to-file");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the path to fit sun_path and always ends it with a NUL, so a long temporary path
  // cannot overflow the address.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  struct Case {
    std::string path;
    std::string body;  // empty: refused
  } cases[] = {
      {fifo.string(), ""},         {"/dev/zero", ""},          {"/dev/null", ""},
      {folder.string(), ""},       {sock.string(), ""},        {(d / "to-fifo").string(), ""},
      {file.string(), "PNG bytes"}, {(d / "to-file").string(), "PNG bytes"},
  };
  std::atomic<bool> done{false}, fired{false};
  // The watchdog waits up to 3000 × 10 ms, about 30 s, then opens the FIFO's writing end again and
  // again so any open stuck waiting for a writer returns, and records that it had to.
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (!done) {
      fired = true;
      // With O_NONBLOCK a write-only open of a FIFO fails at once when there is no reader, so the
      // watchdog itself never blocks here.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (const auto& c : cases) {
    auto r = assets::open_local_asset(c.path);
    if (c.body.empty()) {
      EXPECT_FALSE(r.ok()) << c.path << " was opened";
      // A refused path that was opened anyway still has its descriptor closed so the later cases
      // do not leak it.
      if (r.ok()) ::close(r->fd);
      else EXPECT_EQ(r.error(), "not a regular file") << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(r->size, c.body.size());
      std::string got(64, '\0');
      // Reads at most 64 bytes, which is enough for the small bodies; a read error (n of -1) is
      // compared as an empty string.
      ssize_t n = ::read(r->fd, got.data(), got.size());
      EXPECT_EQ(got.substr(0, n > 0 ? static_cast<size_t>(n) : 0), c.body) << c.path;
      ::close(r->fd);
    }
  }
  done = true;
  watchdog.join();
  ::close(listener);
  // fired set means the watchdog had to unblock an open, so some asset open waited for a writer.
  EXPECT_FALSE(fired) << "an asset open waited";
  auto missing = assets::open_local_asset((d / "absent").string());
  ASSERT_FALSE(missing.ok());
  // A missing path reports the system's text for ENOENT rather than "not a regular file".
  EXPECT_EQ(missing.error(), platform::errno_text(ENOENT));
}

TEST(Capability, WindowsAndCommands) {
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool allowed;
  } cases[] = {
      {"process:restart", "main", true, true},
      {"process:restart", "org-editor-popup", true, true},
      {"updater:download_and_install", "org-editor-popup", true, true},
      {"dialog:save", "main", true, true},
      {"process:restart", "settings", true, false},  // unknown label
      {"process:restart", "main", false, false},     // a page of another origin
      {"window:hide", "main", true, false},
      {"window:show", "main", true, false},
      {"clipboard-manager:clear", "main", true, false},
      {"fs:remove", "main", true, false},
      {"nosuch:thing", "main", true, false},
      {"http:fetch", "main", true, true},
      {"http:fetch_read_body", "org-editor-popup", true, true},
      {"http:fetch", "settings", true, false},
      {"http:fetch_send", "main", false, false},
      {"http:request", "main", true, false},
  };
  for (const auto& c : cases) {
    // The braces build the caller: the window label and whether the page comes from the local
    // origin; a page of another origin is refused even for a command the main window may run.
    Status s = capability::check(c.key, {c.label, c.local});
    EXPECT_EQ(s.ok(), c.allowed) << c.key << " " << c.label;
    if (!c.allowed) {
      EXPECT_EQ(s.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(Capability, HttpScopeIsTheLoopbackInterface) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:18901/api/health", true},
      {"http://127.0.0.1/", true},
      {"http://localhost:5173", true},
      {"http://localhost:80/x?y", true},
      {"http://LOCALHOST:80/x?y", false},  // the patterns are compared exactly
      {"https://127.0.0.1:18901/api/health", false},
      {"http://example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.evil:80/", false},
      {"http://user@evil.com@127.0.0.1/", false},
      {"http://127.0.0.1:abc/", false},
  };
  for (const auto& c : cases) {
    Status s = capability::check_http_url(c.url);
    EXPECT_EQ(s.ok(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(s.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(Capability, FileWritesNeedASaveDialogPick) {
  capability::FsScope scope;
  const std::string path = "/tmp/brivok-scope-test/export.zip";
  // An empty scope refuses every path.
  EXPECT_EQ(scope.check(path).error(), "forbidden path: " + path);
  scope.admit(path);
  EXPECT_TRUE(scope.check(path).ok());
  // The path is normalized before the comparison, so a "./" step still names the admitted file.
  EXPECT_TRUE(scope.check("/tmp/brivok-scope-test/./export.zip").ok());
  // Only the picked file, not its folder or a neighbour.
  EXPECT_FALSE(scope.check("/tmp/brivok-scope-test/other.zip").ok());
  EXPECT_FALSE(scope.check("/tmp/brivok-scope-test").ok());
  // A relative name is refused even though it matches the admitted file's last component.
  EXPECT_FALSE(scope.check("export.zip").ok());
}

// Whether `source` of a policy directive admits an https URL on `host`.
bool source_admits(const std::string& source, const std::string& host) {
  // Both forms admit any https host.
  if (source == "https:" || source == "https://*") return true;
  const std::string wild = "https://*.";
  if (source.rfind(wild, 0) == 0) {
    const std::string domain = source.substr(wild.size());
    return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
  }
  // Anything else must name exactly this host over https.
  return source == "https://" + host;
}

bool directive_admits(const std::string& name, const std::string& host) {
  // Every entry with the wanted name is searched, so a directive listed more than once is checked
  // across all its entries.
  for (const auto& [directive, sources] : manifest::security_policy()) {
    if (directive != name) continue;
    for (const auto& s : sources)
      if (source_admits(s, host)) return true;
  }
  return false;
}

TEST(HostPage, LoadsOnlyWhatThePolicyAllows) {
  // The page is read from the source tree, so this checks the shipped frontend and not the
  // fixture.
  std::ifstream in(std::string(BRIVOK_SOURCE_DIR) + "/frontend/index.html");
  ASSERT_TRUE(in) << "frontend/index.html";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string page = ss.str();
  // Nothing is fetched from outside at start: no outside stylesheet, font or preconnect.
  const std::regex outside(R"(<link[^>]*href="(https?:)?//[^"]*")");
  EXPECT_FALSE(std::regex_search(page, outside));
  // The page's fonts are the system's: styles and fonts come from no outside host.
  for (const char* directive : {"style-src", "font-src"}) {
    for (const auto& [name, sources] : manifest::security_policy()) {
      if (name != directive) continue;
      // No source of these directives may contain "//", so neither a scheme-plus-host source nor a
      // wildcard host can be listed.
      for (const auto& s : sources) EXPECT_EQ(s.find("//"), std::string::npos) << directive << " " << s;
    }
    // A sample outside font host must not be admitted by any source of the directive.
    EXPECT_FALSE(directive_admits(directive, "fonts.example.org")) << directive;
  }
  // The policy carries script hashes, so inline event-handler attributes never run.
  const std::regex handler(R"(<[a-zA-Z][^>]*\son[a-z]+\s*=)");
  EXPECT_FALSE(std::regex_search(page, handler));
}

}  // namespace
}  // namespace brivok
