// Heap held by the local backup export and the diagnostic bundle as the
// number of files grows. The peak of the heap in use is sampled at every C++
// allocation (libarchive's own allocations show in it too); the growth per
// file between a small and a large workspace must stay what the archive's
// central directory needs (its record and the name), not a list of every
// path walked. Exits 1 when the bound is exceeded.
//
//   build/bench/export_memory_bench [small] [large]
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "data/backup.hpp"
#include "data/diagnostic_bundle.hpp"
#include "data/paths.hpp"

namespace {

namespace fs = std::filesystem;

bool g_sampling = false;
std::size_t g_peak = 0;

std::size_t heap_in_use() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

void sample() {
  if (!g_sampling) return;
  g_sampling = false;  // mallinfo2 itself does not allocate, but stay safe
  const std::size_t now = heap_in_use();
  if (now > g_peak) g_peak = now;
  g_sampling = true;
}

// A workspace of `n` small included files, spread over folders of 500, with
// names of a typical length; the names differ only in their number.
fs::path make_workspace(const fs::path& root, const std::string& id, int n) {
  const fs::path ws = root / "workspaces" / id;
  for (int i = 0; i < n; ++i) {
    const fs::path dir = ws / "skills" / ("group-" + std::to_string(i / 500)) / "references";
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("reference-note-" + std::to_string(100000 + i) + ".md")) << "note " << i << "\n";
  }
  fs::create_directories(ws / "logs");
  for (int i = 0; i < n; ++i)
    if (i % 500 == 0) fs::create_directories(ws / "logs" / ("day-" + std::to_string(i / 500)));
  for (int i = 0; i < n; ++i)
    std::ofstream(ws / "logs" / ("day-" + std::to_string(i / 500)) / ("run-" + std::to_string(100000 + i) + ".log"))
        << "line " << i << "\n";
  return ws;
}

template <class F>
std::size_t peak_of(F&& run) {
  ::malloc_trim(0);
  const std::size_t base = heap_in_use();
  g_peak = base;
  g_sampling = true;
  run();
  g_sampling = false;
  return g_peak - base;
}

}  // namespace

void* operator new(std::size_t n) {
  sample();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 20000;
  char tmpl[] = "/tmp/brivok-export-mem-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;
  ::setenv("BRIVOK_ROOT", root.c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  make_workspace(root, "small", small);
  make_workspace(root, "large", large);

  struct Row {
    const char* what;
    std::size_t small_peak, large_peak;
  } rows[] = {
      {"export", peak_of([&] { (void)brivok::create_local_backup_zip("small", (root / "out").string(), true, true); }),
       peak_of([&] { (void)brivok::create_local_backup_zip("large", (root / "out").string(), true, true); })},
      {"bundle", peak_of([&] { (void)brivok::export_diagnostic_bundle("small", std::nullopt, (root / "s.zip").string()); }),
       peak_of([&] { (void)brivok::export_diagnostic_bundle("large", std::nullopt, (root / "l.zip").string()); })},
  };
  // The central directory record (46 bytes, the name of about 60, the extra
  // fields libarchive writes) with its allocation overhead stays below this.
  constexpr double kBoundPerFile = 320;
  int status = 0;
  for (const auto& r : rows) {
    const double per_file =
        (static_cast<double>(r.large_peak) - static_cast<double>(r.small_peak)) / static_cast<double>(large - small);
    std::printf("%-7s peak heap %9zu bytes for %6d files, %9zu for %6d: %6.1f bytes per file (bound %.0f)\n", r.what,
                r.small_peak, small, r.large_peak, large, per_file, kBoundPerFile);
    if (per_file > kBoundPerFile) status = 1;
  }
  fs::remove_all(root);
  return status;
}
