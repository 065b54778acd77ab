// What each reader of HTTP answers holds and how long it takes against a
// loopback server whose answers never end (tests/fixtures/endless_http.py),
// with the program's own bounds (unscaled):
//   body   an endless body: the peak heap while the reader runs must stay
//          within what its answer may hold (twice its body bound for answers
//          held in memory, 32 MiB for streamed ones, whatever their bound);
//   silent no answer: the time until the reader gives up must stay within its
//          time bound (a backup then takes its local path: 300 s; the
//          loopback fetch and the HTTP plugin give up after 600 s of silence);
//   head   a head that never ends: stopped at 256 KiB, in moments.
// The readers run one after the other in body and head mode, all at once in
// silent mode. Exits 1 when a reader holds or takes more than its bound.
//
//   build/bench/http_bounds_bench [body|silent|head] [reader name]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "backend/loopback_http.hpp"
#include "data/backup.hpp"
#include "data/paths.hpp"
#include "data/state.hpp"
#include "net/fetch.hpp"
#include "net/http.hpp"
#include "net/http_plugin.hpp"
#include "net/requests.hpp"
#include "platform/spawn.hpp"
#include "support/fixture_server.hpp"
#include "python/diagnosis.hpp"
#include "python/versions.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brivok;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_sampling{false};
std::atomic<std::size_t> g_peak{0};

std::size_t heap_in_use() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

void sample() {
  if (!g_sampling.load(std::memory_order_relaxed)) return;
  const std::size_t now = heap_in_use();
  std::size_t seen = g_peak.load(std::memory_order_relaxed);
  while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
  }
}

using Server = bench::FixtureServer;

std::string outcome(const Result<std::string>& r) { return r.ok() ? "answered" : r.error(); }
std::string outcome(const Result<json>& r) { return r.ok() ? "answered " + r.value().dump().substr(0, 80) : r.error(); }

struct Reader {
  const char* name;
  const net::ReadLimits* limits;
  bool streamed;  // never held whole
  std::function<std::string(const Server&, const fs::path& scratch)> run;
};

std::vector<Reader> readers() {
  using namespace net::limits;
  return {
      {"export_workspace_backup", &kBackupAnswer, false,
       [](const Server& s, const fs::path& d) {
         return outcome(export_workspace_backup("w", (d / "out").string(), true, false, s.port));
       }},
      {"import_workspace_backup", &kBackupAnswer, false,
       [](const Server& s, const fs::path& d) {
         return outcome(import_workspace_backup("w", (d / "missing.zip").string(), s.port));
       }},
      {"fetch_pypi_versions", &kPackageIndex, false,
       [](const Server& s, const fs::path&) { return outcome(python::fetch_pypi_versions("brivok", s.url("/"))); }},
      {"diagnose_python_env", &kDiagnostics, false,
       [](const Server&, const fs::path&) { return "report " + python::diagnose_python_env("").summary; }},
      {"health check", &kBackendHealth, false,
       [](const Server& s, const fs::path&) {
         auto r = loopback_request("GET", s.port, "/api/health", kBackendHealth, true);
         return r.ok() ? std::string("answered") : r.error();
       }},
      {"shutdown", &kBackendShutdown, false,
       [](const Server& s, const fs::path&) {
         auto r = loopback_request("POST", s.port, "/api/shutdown", kBackendShutdown, false);
         return r.ok() ? std::string("answered") : r.error();
       }},
      {"update manifest", &kUpdateManifest, false,
       [](const Server& s, const fs::path&) {
         auto r = updater::check(updater::Config{{s.url("/latest.json")}, "", "1.0.0"});
         return r.ok() ? std::string("answered") : r.error();
       }},
      {"update download", &kUpdateDownload, true,
       [](const Server& s, const fs::path& d) {
         updater::Update u{"2.0.0", "1.0.0", std::nullopt, std::nullopt, s.url("/artifact"), ""};
         auto r = updater::download(u, d / "update", {});
         return r.ok() ? std::string("answered") : r.error();
       }},
      {"http_get_json", &kTextAnswer, false,
       [](const Server& s, const fs::path&) { return outcome(net::http_get_json(s.url("/search"))); }},
      {"http_proxy_request", &kTextAnswer, false,
       [](const Server& s, const fs::path&) {
         return outcome(net::http_proxy_request(s.url("/models"), "post", std::nullopt, "{}", std::nullopt));
       }},
      {"download_file", &kDownload, true,
       [](const Server& s, const fs::path&) { return outcome(net::download_file(s.url("/file.bin"), "file.bin")); }},
      {"backend_fetch", &kLoopbackStream, true,
       [](const Server& s, const fs::path&) {
         auto last = std::make_shared<std::promise<std::string>>();
         auto ended = std::make_shared<std::once_flag>();
         auto head = net::backend_fetch(net::FetchRequest{s.url("/api/chat"), "POST", std::nullopt, "{}", std::nullopt},
                                        [last, ended](const std::string& m) {
                                          // What the shell makes of each message: a page script.
                                          std::string script = "window.__BRIVOK__&&window.__BRIVOK__._channel(1," + m + ")";
                                          if (m.find("\"event\":\"chunk\"") == std::string::npos)
                                            std::call_once(*ended, [&] { last->set_value(m); });
                                          return !script.empty();
                                        });
         if (!head.ok()) return head.error();
         return last->get_future().get();
       }},
      {"HTTP plugin", &kLoopbackStream, true,
       [](const Server& s, const fs::path&) {
         auto& plugin = net::http_plugin::sessions();
         auto await = [](const std::function<void(net::http_plugin::Answer)>& call) {
           auto p = std::make_shared<std::promise<Result<json>>>();
           auto f = p->get_future();
           call([p](Result<json> r) { p->set_value(std::move(r)); });
           return f.get();
         };
         auto rid = plugin.fetch("bench", {{"url", s.url("/api/files/x")}});
         if (!rid.ok()) return rid.error();
         auto head = await([&](net::http_plugin::Answer a) { plugin.send("bench", {{"rid", rid.value()}}, a); });
         if (!head.ok()) return head.error();
         for (;;) {
           auto piece = await([&](net::http_plugin::Answer a) {
             plugin.read_body("bench", {{"rid", head.value()["rid"]}}, a);
           });
           if (!piece.ok()) return piece.error();
           if (piece.value()["end"] == true) return std::string("answered");
         }
       }},
  };
}

// The longest a reader may take against a server that never answers.
double time_bound_secs(const Reader& r) {
  const net::ReadLimits& l = *r.limits;
  long ms = l.total_ms > 0 ? l.total_ms : l.head_ms > 0 ? l.head_ms : l.idle_ms;
  if (std::string(r.name) == "diagnose_python_env") ms = 2 * ms + 1500;  // two attempts, 1.5 s apart
  if (std::string(r.name) == "http_proxy_request") ms = 30'000;          // its default time-out
  return ms / 1000.0;
}

void setup_root(const fs::path& root, int port) {
  ::setenv("BRIVOK_ROOT", (root / "data").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  ::setenv("BRIVOK_PYPI_MIRROR", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("BRIVOK_PYPI_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  AppStateFile st = default_app_state();
  st.currentWorkspaceId = "w";
  st.workspaces.push_back({"w", "W"});
  (void)write_app_state(st);
  fs::create_directories(resolve_workspace_dir("w"));
  std::ofstream(resolve_workspace_dir("w") / ".env") << "API_PORT=" << port << "\n";
}

}  // namespace

// Every C++ allocation samples the heap (the pairs are malloc and free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  sample();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "body";
  const std::string only = argc > 2 ? argv[2] : "";
  if (mode != "body" && mode != "silent" && mode != "head") {
    std::fprintf(stderr, "usage: %s [body|silent|head] [reader name]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/brivok-http-bounds-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;
  Server server("endless_http.py", {mode});
  setup_root(root, server.port);

  std::vector<Reader> list;
  for (auto& r : readers())
    if (only.empty() || only == r.name) list.push_back(std::move(r));
  int status = 0;
  auto scratch_for = [&](size_t i) {
    fs::path d = root / ("scratch-" + std::to_string(i));
    fs::create_directories(d / "update");
    return d;
  };

  if (mode == "silent") {
    std::vector<std::future<std::pair<double, std::string>>> running;
    for (size_t i = 0; i < list.size(); ++i)
      running.push_back(std::async(std::launch::async, [&, i] {
        auto start = Clock::now();
        std::string out = list[i].run(server, scratch_for(i));
        return std::make_pair(std::chrono::duration<double>(Clock::now() - start).count(), out);
      }));
    std::printf("%-24s %10s %10s  %s\n", "reader", "bound s", "took s", "outcome");
    for (size_t i = 0; i < list.size(); ++i) {
      auto [secs, out] = running[i].get();
      const double bound = time_bound_secs(list[i]);
      const bool ok = secs <= bound + 3.0;
      std::printf("%-24s %10.1f %10.1f  %s%s\n", list[i].name, bound, secs, out.substr(0, 150).c_str(),
                  ok ? "" : "  OVER THE BOUND");
      if (!ok) status = 1;
    }
  } else {
    std::printf("%-24s %12s %14s %14s %8s  %s\n", "reader", "body bound", "peak heap", "allowed", "took s", "outcome");
    for (size_t i = 0; i < list.size(); ++i) {
      const Reader& r = list[i];
      const fs::path scratch = scratch_for(i);
      ::malloc_trim(0);
      const std::size_t base = heap_in_use();
      g_peak = base;
      g_sampling = true;
      auto start = Clock::now();
      std::string out = r.run(server, scratch);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      g_sampling = false;
      const std::size_t peak = g_peak.load() - base;
      // An answer held in memory may take twice its bound while its string
      // grows; a streamed one holds pieces, never the body.
      const std::size_t allowed = r.streamed ? (32u << 20) : 2 * r.limits->max_body_bytes + (8u << 20);
      const bool ok = peak <= allowed;
      std::printf("%-24s %12llu %14zu %14zu %8.2f  %s%s\n", r.name,
                  static_cast<unsigned long long>(r.limits->max_body_bytes), peak, allowed, secs,
                  out.substr(0, 150).c_str(), ok ? "" : "  OVER THE BOUND");
      if (!ok) status = 1;
    }
  }
  fs::remove_all(root);
  return status;
}
