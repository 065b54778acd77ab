// Every reader of HTTP answers against servers that never stop sending,
// never answer, or never end their head: each stops at its bound with a
// clear error. The bounds are scaled down here so that each is reached in
// moments; bench/http_bounds_bench measures them unscaled (memory, time).
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "backend/loopback_http.hpp"
#include "data/backup.hpp"
#include "data/paths.hpp"
#include "data/state.hpp"
#include "net/fetch.hpp"
#include "net/http.hpp"
#include "net/http_plugin.hpp"
#include "net/requests.hpp"
#include "platform/known_folders.hpp"
#include "py_fixture.hpp"
#include "python/diagnosis.hpp"
#include "python/versions.hpp"
#include "test_util.hpp"
#include "updater/updater.hpp"
#include "zip_test_util.hpp"

namespace brivok {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempRoot;

// These are divisors passed to scale_read_limits_for_tests. Sizes are always divided by 64, and
// times by 200 only in the NoAnswer case. For example, a body bound of 6400 bytes would be
// expected in the error as 100 bytes.
constexpr unsigned kTimeDivisor = 200, kSizeDivisor = 64;

// The enumerator's value indexes servers_, so this order must match SetUpTestSuite: body, silent,
// head.
enum class Mode { EndlessBody, NoAnswer, EndlessHead };

// The outcome of one reader: its error text, or "answered: ..." when it answered.
std::string outcome(const Result<std::string>& r) { return r.ok() ? "answered: " + r.value() : r.error(); }
// JSON answers are dumped, so they compare as text just like string answers.
std::string outcome(const Result<json>& r) { return r.ok() ? "answered: " + r.value().dump() : r.error(); }

// Waits for an asynchronous answer of the HTTP plugin.
Result<json> await(const std::function<void(net::http_plugin::Answer)>& call) {
  // The promise is shared, so the answer callback can keep it alive after this frame. f.get blocks
  // the calling reader thread until the plugin answers.
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  call([p](Result<json> r) { p->set_value(std::move(r)); });
  return f.get();
}

// This describes one reader under test. run returns its outcome text, which each test compares
// with the error it expects for the server's mode.
struct Reader {
  const char* name;
  std::string path;             // what it asks the server for
  std::uint64_t body_bound;     // its body bound, unscaled
  // The test replaces "{url}" with the reader's own URL before comparing.
  std::string body_prefix;      // its own text before the reader's error for a body ("{url}": the URL)
  std::function<std::string(const test::PyServer&, const fs::path& scratch)> run;
  bool local_when_unanswered = false;  // backups: no answer means the local path
  bool reports_on_stderr = false;      // the diagnosis answers a report either way
};

std::vector<Reader> readers() {
  using namespace net::limits;
  return {
      {"export_workspace_backup", "/api/workspace/export", kBackupAnswer.max_body_bytes, "parse response: ",
       [](const test::PyServer& s, const fs::path& scratch) {
         return outcome(export_workspace_backup("w", (scratch / "out").string(), true, false, s.port()));
       },
       true},
      {"import_workspace_backup", "/api/workspace/import", kBackupAnswer.max_body_bytes, "parse: ",
       [](const test::PyServer& s, const fs::path& scratch) {
         // The import needs a real zip archive to send, so one is written with a single file.
         test::write_zip(scratch / "b.zip", {{"identity/a.md", "a"}});
         return outcome(import_workspace_backup("w", (scratch / "b.zip").string(), s.port()));
       },
       true},
      {"fetch_pypi_versions", "/pypi/brivok/json", kPackageIndex.max_body_bytes, "fetch PyPI versions failed ({url}): ",
       [](const test::PyServer& s, const fs::path&) {
         // The mirror and the public index are the same host: one request.
         return outcome(python::fetch_pypi_versions("brivok", s.url("/simple/")));
       }},
      {"diagnose_python_env", "/api/diagnostics", kDiagnostics.max_body_bytes, "",
       [](const test::PyServer&, const fs::path&) {
         // The diagnosis always answers a summary, so its bound error is looked for on standard
         // error instead of in this outcome.
         return "answered: " + python::diagnose_python_env("").summary;
       },
       false, true},
      {"health check", "/api/health", kBackendHealth.max_body_bytes, "",
       [](const test::PyServer& s, const fs::path&) {
         // Only the error text is checked here; a success is reported as "answered", with no body.
         auto r = loopback_request("GET", s.port(), "/api/health", kBackendHealth, true);
         return r.ok() ? "answered" : r.error();
       }},
      {"shutdown", "/api/shutdown", kBackendShutdown.max_body_bytes, "",
       [](const test::PyServer& s, const fs::path&) {
         auto r = loopback_request("POST", s.port(), "/api/shutdown", kBackendShutdown, false);
         return r.ok() ? "answered" : r.error();
       }},
      {"update manifest", "/latest.json", kUpdateManifest.max_body_bytes, "update check failed: ",
       [](const test::PyServer& s, const fs::path&) {
         auto r = updater::check(updater::Config{{s.url("/latest.json")}, "", "1.0.0"});
         return r.ok() ? "answered" : r.error();
       }},
      {"update download", "/artifact", kUpdateDownload.max_body_bytes, "downloading the update failed: ",
       [](const test::PyServer& s, const fs::path& scratch) {
         updater::Update u{"2.0.0", "1.0.0", std::nullopt, std::nullopt, s.url("/artifact"), ""};
         auto r = updater::download(u, scratch / "update", {});
         std::string out = r.ok() ? "answered" : r.error();
         // If a failed download leaves any file in the update folder, a note is appended, so the
         // comparison with the expected error fails.
         if (!fs::is_empty(scratch / "update")) out += " (a file was left)";
         return out;
       }},
      {"http_get_json", "/search", kTextAnswer.max_body_bytes, "read response body failed: ",
       [](const test::PyServer& s, const fs::path&) { return outcome(net::http_get_json(s.url("/search"))); }},
      {"http_proxy_request", "/models", kTextAnswer.max_body_bytes, "read response body failed: ",
       [](const test::PyServer& s, const fs::path&) {
         return outcome(net::http_proxy_request(s.url("/models"), "post", std::nullopt, "{}", std::nullopt));
       }},
      {"download_file", "/file.bin", kDownload.max_body_bytes, "Failed to read response body: ",
       [](const test::PyServer& s, const fs::path& scratch) {
         std::string out = outcome(net::download_file(s.url("/file.bin"), "file.bin"));
         std::error_code ec;
         // Any entry found in the downloads folder is appended, so a partial file shows up as a
         // mismatch. A missing folder sets ec, and the loop then runs zero times.
         for (auto& e : fs::directory_iterator(*platform::downloads_dir(), ec))
           out += " (left: " + e.path().filename().string() + ")";
         return out;
       }},
      {"backend_fetch", "/api/chat", kLoopbackStream.max_body_bytes, "",
       [](const test::PyServer& s, const fs::path&) {
         // The body streams as messages; only the last one is kept.
         auto last = std::make_shared<std::promise<std::string>>();
         // The once_flag lets only the first non-chunk message (done or error) set the promise,
         // because a second set_value would throw.
         auto ended = std::make_shared<std::once_flag>();
         auto head = net::backend_fetch(net::FetchRequest{s.url("/api/chat"), "POST", std::nullopt, "{}", std::nullopt},
                                        [last, ended](const std::string& m) {
                                          if (m.find("\"event\":\"chunk\"") == std::string::npos)
                                            std::call_once(*ended, [&] { last->set_value(m); });
                                          return true;
                                        });
         if (!head.ok()) return head.error();
         // This blocks until the stream's end message. An error event's message becomes the
         // outcome, so it compares like the other readers' errors.
         json end = json::parse(last->get_future().get());
         return end["event"] == "error" ? end["data"]["message"].get<std::string>() : "answered: " + end.dump();
       }},
      {"HTTP plugin", "/api/files/x", kLoopbackStream.max_body_bytes, "",
       [](const test::PyServer& s, const fs::path&) {
         auto& plugin = net::http_plugin::sessions();
         // fetch registers the request in session "bounds" and answers an rid. send then answers
         // the head, and the head carries the rid used to read the body.
         auto rid = plugin.fetch("bounds", {{"url", s.url("/api/files/x")}});
         if (!rid.ok()) return rid.error();
         auto head = await([&](net::http_plugin::Answer a) { plugin.send("bounds", {{"rid", rid.value()}}, a); });
         if (!head.ok()) return head.error();
         // Body pieces are read until one says end or one fails; a bound that is reached shows up
         // as that piece's error.
         for (;;) {
           auto piece = await([&](net::http_plugin::Answer a) {
             plugin.read_body("bounds", {{"rid", head.value()["rid"]}}, a);
           });
           if (!piece.ok()) return piece.error();
           if (piece.value()["end"] == true) return std::string("answered");
         }
       }},
  };
}

class ReadBounds : public ::testing::Test {
 protected:
  // One python server is started per mode and shared by the whole suite. They are static raw
  // pointers so that each test's fixture can reach them.
  static void SetUpTestSuite() {
    servers_[0] = new test::PyServer("endless_http.py", {"body"});
    servers_[1] = new test::PyServer("endless_http.py", {"silent"});
    servers_[2] = new test::PyServer("endless_http.py", {"head"});
  }
  static void TearDownTestSuite() {
    // The unscaled limits (1, 1) are restored before the servers go, so later suites read with the
    // full bounds.
    net::scale_read_limits_for_tests(1, 1);
    for (auto*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }

  // Runs every reader at once against the server of `mode`; answers each
  // outcome and what the batch wrote to standard error. Size bounds are
  // scaled down; time bounds only where they are what the case reaches.
  std::vector<std::string> run_all(Mode mode, std::string* err_text) {
    // Outside NoAnswer, time bounds stay whole, so the size or head bound stops each reader rather
    // than a timeout.
    net::scale_read_limits_for_tests(mode == Mode::NoAnswer ? kTimeDivisor : 1, kSizeDivisor);
    const test::PyServer& server = *servers_[static_cast<int>(mode)];
    // The diagnosis asks the current workspace's port.
    AppStateFile st = default_app_state();
    st.currentWorkspaceId = "w";
    st.workspaces.push_back({"w", "W"});
    EXPECT_TRUE(write_app_state(st).ok());
    fs::create_directories(resolve_workspace_dir("w"));
    test::write_text(resolve_workspace_dir("w") / ".env", "API_PORT=" + std::to_string(server.port()) + "\n");
    // Both PyPI variables point at the same server, so fetch_pypi_versions makes one request to
    // it.
    ScopedEnv mirror("BRIVOK_PYPI_MIRROR", server.url(""));
    ScopedEnv pub("BRIVOK_PYPI_URL", server.url(""));
    // Standard error is captured for the whole batch, because the readers run concurrently and the
    // diagnosis reports there.
    testing::internal::CaptureStderr();
    std::vector<std::future<std::string>> running;
    // Each reader gets its own scratch folder. These are kept until every future has been read,
    // since a TempDir removes its folder when destroyed.
    std::vector<std::unique_ptr<TempDir>> scratch;
    for (const auto& r : readers_) {
      scratch.push_back(std::make_unique<TempDir>());
      fs::create_directories(scratch.back()->path() / "update");
      // Every reader runs on its own thread at once, so the batch takes about as long as the
      // slowest bound. The server is passed by reference rather than copied.
      running.push_back(std::async(std::launch::async, r.run, std::cref(server), scratch.back()->path()));
    }
    std::vector<std::string> out;
    // The futures are read in order, so out[i] belongs to readers_[i].
    for (auto& f : running) out.push_back(f.get());
    *err_text = testing::internal::GetCapturedStderr();
    return out;
  }

  std::string url(Mode mode, const Reader& r) const { return servers_[static_cast<int>(mode)]->url(r.path); }
  std::string port(Mode mode) const { return std::to_string(servers_[static_cast<int>(mode)]->port()); }
  std::string diagnose_line(Mode mode) const {
    // This is the start of the line the diagnosis writes to standard error; the tests append the
    // expected reader error to it.
    return "[diagnose] backend API unreachable after 2 attempts (port=" + port(mode) + "): ";
  }

  static test::PyServer* servers_[3];
  TempRoot root_;
  // Members are built in declaration order, so root_ exists before its home is used here.
  ScopedEnv downloads_{"XDG_CONFIG_HOME", (root_.home() / ".config").string()};
  const std::vector<Reader> readers_ = readers();
};
// All three entries stay null until SetUpTestSuite fills them.
test::PyServer* ReadBounds::servers_[3] = {};

TEST_F(ReadBounds, AnEndlessBodyStopsAtTheReadersSizeBound) {
  std::string err_text;
  auto got = run_all(Mode::EndlessBody, &err_text);
  for (size_t i = 0; i < readers_.size(); ++i) {
    const Reader& r = readers_[i];
    // The expected size is the reader's unscaled body bound divided by kSizeDivisor, the same
    // scaling applied in run_all.
    const std::string reader = "error decoding response body for url (" + url(Mode::EndlessBody, r) +
                               "): response body larger than " + std::to_string(r.body_bound / kSizeDivisor) +
                               " bytes";
    // For the diagnosis, the whole line is matched, including its newline; its outcome in got is
    // not checked.
    if (r.reports_on_stderr) {
      EXPECT_NE(err_text.find(diagnose_line(Mode::EndlessBody) + reader + "\n"), std::string::npos)
          << r.name << ": " << err_text;
      continue;
    }
    std::string prefix = r.body_prefix;
    // Five characters replace "{url}". For example, the PyPI prefix becomes "fetch PyPI versions
    // failed (" plus the URL plus "): ".
    if (auto at = prefix.find("{url}"); at != std::string::npos) prefix.replace(at, 5, url(Mode::EndlessBody, r));
    EXPECT_EQ(got[i], prefix + reader) << r.name;
  }
}

TEST_F(ReadBounds, NoAnswerEndsAtTheReadersTimeBound) {
  std::string err_text;
  auto got = run_all(Mode::NoAnswer, &err_text);
  for (size_t i = 0; i < readers_.size(); ++i) {
    const Reader& r = readers_[i];
    // Only the start of the message is fixed. The timeout wording is matched loosely as "imed
    // out", which covers both "Timed out" and "timed out".
    const std::string reader = "error sending request for url (" + url(Mode::NoAnswer, r) + "): ";
    if (r.reports_on_stderr) {
      auto at = err_text.find(diagnose_line(Mode::NoAnswer) + reader);
      ASSERT_NE(at, std::string::npos) << r.name << ": " << err_text;
      // The search starts at the diagnosis line, so a timeout mentioned before it does not count.
      EXPECT_NE(err_text.find("imed out", at), std::string::npos) << r.name << ": " << err_text;
      continue;
    }
    // The backups fall back to the local path when nothing answers, so they must succeed with
    // status ok.
    if (r.local_when_unanswered) {
      EXPECT_EQ(got[i].rfind("answered: ", 0), 0u) << r.name << ": " << got[i];
      EXPECT_NE(got[i].find("\"status\":\"ok\""), std::string::npos) << r.name << ": " << got[i];
      continue;
    }
    EXPECT_NE(got[i].find(reader), std::string::npos) << r.name << ": " << got[i];
    EXPECT_NE(got[i].find("imed out"), std::string::npos) << r.name << ": " << got[i];
    // "left" would come from the download reader's note about a file it left behind.
    EXPECT_EQ(got[i].find("left"), std::string::npos) << r.name << ": " << got[i];
  }
}

TEST_F(ReadBounds, AnEndlessHeadStopsAtTheHeadBound) {
  std::string err_text;
  auto got = run_all(Mode::EndlessHead, &err_text);
  for (size_t i = 0; i < readers_.size(); ++i) {
    const Reader& r = readers_[i];
    // Only the head bound is expected at 262144 bytes here, even though body sizes are divided by
    // kSizeDivisor.
    const std::string reader = "error sending request for url (" + url(Mode::EndlessHead, r) +
                               "): response head larger than 262144 bytes";
    if (r.reports_on_stderr) {
      EXPECT_NE(err_text.find(diagnose_line(Mode::EndlessHead) + reader + "\n"), std::string::npos)
          << r.name << ": " << err_text;
      continue;
    }
    // The backups still answer ok locally when the server's head never ends.
    if (r.local_when_unanswered) {
      EXPECT_NE(got[i].find("\"status\":\"ok\""), std::string::npos) << r.name << ": " << got[i];
      continue;
    }
    EXPECT_NE(got[i].find(reader), std::string::npos) << r.name << ": " << got[i];
  }
}

}  // namespace
}  // namespace brivok
