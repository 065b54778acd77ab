// Serving a page of the program's own origin from the embedded table:
// lookup, Brotli decoding and the policy header.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "manifest/manifest.hpp"
#include "platform/asset_table.hpp"
#include "platform/csp_hash.hpp"

namespace {

using namespace brivok;

// A table shaped like the interface's release folder: a page, 22 scripts
// (one large), a style sheet.
struct Table {
  // Holds the Brotli-encoded bytes handed to add_file; reserve(25) covers the 24 adds, so earlier
  // elements never move.
  std::vector<std::string> stored;
  assets::AssetTable table;
  Table() {
    // Fixed seed, so every run builds the same text.
    std::mt19937 rng(7);
    auto text = [&](size_t n) {
      std::string s;
      s.reserve(n);
      static const char* words[] = {"const ", "function ", "return ", "await ", "x", "=", ";\n", "(", ")", "{", "}"};
      while (s.size() < n) s += words[rng() % 11];
      return s;
    };
    stored.reserve(25);
    auto add = [&](const std::string& key, const std::string& plain) {
      stored.push_back(assets::brotli_encode(plain));
      table.add_file(key, stored.back());
      // Only keys ending in ".js" get a hash of their plain text; the page and the style sheet do
      // not.
      if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) table.add_script_hash(csp::script_hash(plain));
    };
    add("/index.html", "<html><head><script>theme()</script></head><body>" + text(2000) + "</body></html>");
    add("/assets/index-main.js", text(1700 * 1024));
    for (int i = 0; i < 21; ++i) add("/assets/chunk-" + std::to_string(i) + ".js", text(4000));
    add("/assets/index-main.css", text(180 * 1024));
    // The hash of the page's inline theme() script.
    table.add_page_hash("/index.html", csp::script_hash("theme()"));
  }
};

// Built on the first call, before any timed loop runs, and shared by both benchmarks.
Table& table() {
  static Table t;
  return t;
}

void BM_ServePage(benchmark::State& state) {
  auto& t = table();
  for (auto _ : state) benchmark::DoNotOptimize(assets::serve(t.table, "/", manifest::security_policy()));
}
BENCHMARK(BM_ServePage);

void BM_ServeMainScript(benchmark::State& state) {
  auto& t = table();
  for (auto _ : state)
    benchmark::DoNotOptimize(assets::serve(t.table, "/assets/index-main.js", manifest::security_policy()));
}
// The main script is about 1.7 MiB of plain text, so each serve is timed in milliseconds.
BENCHMARK(BM_ServeMainScript)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
