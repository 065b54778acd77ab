// backend_fetch streaming from a loopback server, beside a plain libcurl
// transfer of the same URL in the same run, both with the same receive buffer
// (512 KiB) and a JSON-like text body (quotes, backslashes, line breaks, CJK).
// The channel sink builds the page script each message becomes in the window
// (the whole path through the real window is measured by shell_bench.py):
//   - throughput of a 100 MiB body (target: at least 0.8 of plain libcurl);
//   - added latency per event of a slow event stream (target: median < 1 ms).
// Usage: backend_fetch_bench [MiB] [events]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "data/records.hpp"
#include "net/fetch.hpp"
#include "platform/spawn.hpp"
#include "support/fixture_server.hpp"

using namespace brivok;
using Clock = std::chrono::steady_clock;

namespace {

using Server = bench::FixtureServer;

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "data: <i> <epoch seconds>" events: the server's send time of each.
void collect_delays(const std::string& text, std::string& pending, std::vector<double>& delays) {
  pending += text;
  size_t end;
  while ((end = pending.find("\n\n")) != std::string::npos) {
    std::string ev = pending.substr(0, end);
    pending.erase(0, end + 2);
    auto sp = ev.rfind(' ');
    if (sp != std::string::npos) delays.push_back((now_epoch() - std::stod(ev.substr(sp + 1))) * 1000.0);
  }
}

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

// backend_fetch: the sink receives the compact channel messages.
double fetch_run(const std::string& url, size_t& bytes, std::vector<double>* delays) {
  Waiter w;
  std::string pending;
  bytes = 0;
  auto start = Clock::now();
  auto r = net::backend_fetch({url, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                              [&](const std::string& msg) {
                                if (msg.rfind("{\"event\":\"chunk\"", 0) == 0) {
                                  if (delays) {
                                    json j = json::parse(msg);
                                    collect_delays(j["data"]["text"].get<std::string>(), pending, *delays);
                                  }
                                  // What the shell hands to the engine for each message.
                                  std::string script = "window.__BRIVOK__&&window.__BRIVOK__._channel(1," + msg + ")";
                                  bytes += script.size();
                                } else {
                                  w.finish();
                                }
                                return true;
                              });
  if (!r.ok()) {
    std::fprintf(stderr, "backend_fetch failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  w.wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PlainCtx {
  size_t bytes = 0;
  std::string pending;
  std::vector<double>* delays = nullptr;
};

size_t plain_write(char* d, size_t s, size_t n, void* u) {
  auto* c = static_cast<PlainCtx*>(u);
  c->bytes += s * n;
  if (c->delays) collect_delays(std::string(d, s * n), c->pending, *c->delays);
  return s * n;
}

double plain_run(const std::string& url, size_t& bytes, std::vector<double>* delays) {
  PlainCtx ctx;
  ctx.delays = delays;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);  // as backend_fetch
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, plain_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  auto start = Clock::now();
  curl_easy_perform(c);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(c);
  bytes = ctx.bytes;
  return secs;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 100;
  int events = argc > 2 ? std::atoi(argv[2]) : 100;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server server("http_fixture.py");

  // Throughput: best of three runs each, interleaved.
  const std::string big = server.url("/big?text=1&mib=" + std::to_string(mib));
  double best_fetch = 1e9, best_plain = 1e9;
  size_t fetch_bytes = 0, plain_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    best_plain = std::min(best_plain, plain_run(big, plain_bytes, nullptr));
    best_fetch = std::min(best_fetch, fetch_run(big, fetch_bytes, nullptr));
  }
  double body_mib = static_cast<double>(mib);
  double plain_tp = body_mib / best_plain, fetch_tp = body_mib / best_fetch;
  std::printf("throughput, %d MiB body (best of 3):\n", mib);
  std::printf("  plain libcurl   %8.1f MiB/s  (%zu bytes)\n", plain_tp, plain_bytes);
  std::printf("  backend_fetch   %8.1f MiB/s  (%zu bytes of chunk messages)\n", fetch_tp, fetch_bytes);
  std::printf("  ratio           %8.3f       (target >= 0.8)\n", fetch_tp / plain_tp);

  // Latency: an event every 20 ms; delay from the server's send to arrival.
  const std::string stream = server.url("/stream?n=" + std::to_string(events) + "&ms=20");
  std::vector<double> fetch_delays, plain_delays;
  size_t b;
  plain_run(stream, b, &plain_delays);
  fetch_run(stream, b, &fetch_delays);
  double added = median(fetch_delays) - median(plain_delays);
  std::printf("event stream, %d events every 20 ms:\n", events);
  std::printf("  plain libcurl   median delay %.3f ms (%zu events)\n", median(plain_delays), plain_delays.size());
  std::printf("  backend_fetch   median delay %.3f ms (%zu events)\n", median(fetch_delays), fetch_delays.size());
  std::printf("  added latency   median %.3f ms per event (target < 1 ms)\n", added);
  bool ok = fetch_tp / plain_tp >= 0.8 && added < 1.0;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
