// Mutation loop over Deflate64 streams, built with ASan/UBSan.
//
//   deflate64_fuzz [--iterations N] [--seconds S] [--seed X] seed.zip...
//
// The Deflate64 entries of the seed archives are checked against their CRC
// first (a seed that does not decode is a failure), then mutated: bit flips,
// byte overwrites, truncation, duplicated and inserted runs, splices between
// seeds. Every mutant must decode or fail cleanly; the sanitizers report
// anything else. The output of one run is capped at 64 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/deflate64.hpp"
#include "platform/zip_directory.hpp"

using namespace brivok::platform;

namespace {

// Deterministic generator: the same --seed always yields the same sequence of mutants, so a
// failing run can be repeated. Each call advances the state by a fixed constant, then scrambles it
// with xor-shifts and multiplies.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Returns a value in [0, n). For n == 0 it returns 0 instead of dividing by zero, so an empty
  // seed in the splice case still gives a valid index.
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

// Holds what one decode produced. For a seed, size and crc are compared with the zip directory
// entry. For a mutant, only ok is counted.
struct Outcome {
  bool ok = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// Feeds `in` to inflate64 at most `chunk` bytes per read, so the decoder sees its input split at
// arbitrary boundaries. Output is never kept; only its running length and CRC-32 are.
Outcome decode(const std::string& in, std::size_t chunk) {
  std::size_t pos = 0;
  Outcome o;
  auto st = inflate64(
      [&](std::uint8_t* buf, std::size_t cap) -> std::ptrdiff_t {
        // Once pos reaches the end, the remaining count is 0 and the reader returns 0. For
        // example, with chunk 3, a 10-byte input and pos 9, it returns 1 byte.
        const std::size_t n = std::min({cap, chunk, in.size() - pos});
        std::memcpy(buf, in.data() + pos, n);
        pos += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      [&](const char* p, std::size_t n) {
        o.size += n;
        o.crc = crc32_update(o.crc, p, n);
        // Returning false is how the 64 MiB cap (64u << 20 = 67,108,864 bytes) is signalled to
        // inflate64 once the running total passes it.
        return o.size <= (64u << 20);
      });
  // Only the status decides ok. size and crc keep whatever was written before a failure.
  o.ok = st.ok();
  return o;
}

// Picks one seed and applies 1 to 4 mutation rounds. The loop stops early once the string is
// empty, because most cases index into it.
std::string mutate(const std::vector<std::string>& seeds, Rng& r) {
  std::string s = seeds[r.below(seeds.size())];
  const int rounds = 1 + static_cast<int>(r.below(4));
  for (int k = 0; k < rounds && !s.empty(); ++k) {
    switch (r.below(6)) {
      // Flips exactly one bit of one byte.
      case 0: s[r.below(s.size())] ^= static_cast<char>(1u << r.below(8)); break;
      case 1: s[r.below(s.size())] = static_cast<char>(r.next()); break;
      // The new length is strictly smaller than the old one and may be 0, which ends the rounds.
      case 2: s.resize(r.below(s.size())); break;
      case 3: {
        // Duplicates a run of 1 to 64 bytes starting at a, clipped to the end. With size 10 and a
        // = 8, len is at most 2.
        const std::size_t a = r.below(s.size()), len = std::min<std::size_t>(1 + r.below(64), s.size() - a);
        // The insert position is below size, so the copy never lands after the last byte.
        s.insert(r.below(s.size()), s.substr(a, len));
        break;
      }
      case 4: {
        // 1 to 16 random bytes inserted at a random position.
        std::string junk(1 + r.below(16), '\0');
        for (auto& c : junk) c = static_cast<char>(r.next());
        s.insert(r.below(s.size()), junk);
        break;
      }
      // Splice: the first `cut` bytes of s, followed by the tail of any seed (possibly the same
      // one) from `from` onwards.
      default: {
        const std::string& o = seeds[r.below(seeds.size())];
        const std::size_t cut = r.below(s.size()), from = r.below(o.size());
        s = s.substr(0, cut) + o.substr(from);
      }
    }
  }
  return s;
}

}  // namespace

// Options and archive paths may come in any order. Exit status is 2 for setup errors, 1 for a seed
// that fails its own check, and 0 otherwise, since a mutant that fails to decode is expected.
int main(int argc, char** argv) {
  std::uint64_t iterations = 2000, seed = 1;
  double seconds = 0;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
      // --seconds makes the iteration count unbounded, so time ends the loop, unless a later
      // --iterations sets a count again.
      iterations = ~0ull;
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", a.c_str());
        return 2;
      }
      auto dir = read_zip_directory(fd);
      if (!dir.ok()) {
        std::fprintf(stderr, "%s: %s\n", a.c_str(), dir.error().c_str());
        return 2;
      }
      for (const auto& e : dir.value()) {
        // Only entries with method 9 are kept. Every other method is skipped, not decoded.
        if (e.method != 9) continue;
        auto off = zip_data_offset(fd, e);
        if (!off.ok()) return 2;
        // Reads the raw compressed bytes at the entry's data offset. A short read ends the run
        // with status 2.
        std::string raw(e.compressed_size, '\0');
        if (::pread(fd, raw.data(), raw.size(), static_cast<off_t>(off.value())) != static_cast<ssize_t>(raw.size()))
          return 2;
        // Each seed gets a fixed chunk size of 1 + size % 4096. A 5000-byte entry, for example, is
        // fed in 905-byte reads.
        const Outcome o = decode(raw, 1 + raw.size() % 4096);
        // The decoded length and CRC must match the directory entry, not merely decode without
        // error.
        if (!o.ok || o.size != e.size || o.crc != e.crc) {
          std::fprintf(stderr, "seed %s:%s does not decode\n", a.c_str(), e.name.c_str());
          return 1;
        }
        seeds.push_back(std::move(raw));
      }
      ::close(fd);
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no Deflate64 entries in the seeds\n");
    return 2;
  }
  Rng r{seed};
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0, decoded = 0;
  for (; n < iterations; ++n) {
    // The clock is checked before every mutant, so a timed run may overshoot by at most one
    // decode.
    if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
    const std::string m = mutate(seeds, r);
    // Each mutant gets a random chunk size from 1 to 70000. decoded only feeds the summary line.
    if (decode(m, 1 + r.below(70000)).ok) ++decoded;
  }
  std::printf("%llu mutants, %llu decoded without error, %zu seeds\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(decoded), seeds.size());
  return 0;
}
