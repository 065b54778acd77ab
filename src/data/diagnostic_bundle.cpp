/*
 * Writes a ZIP of diagnostic files, with secret values masked on the way in.
 * export_diagnostic_bundle streams the workspace logs and adds each sampled data folder through
 * zip_add_dir within a byte budget. It then adds fixed state files, onboarding logs and the
 * optional system information. Each file goes through add_file_entry, which scans once for NUL
 * bytes, rewinds, and either copies binary content unchanged or feeds text through a
 * SecretMaskStream, on a second thread via PieceQueue for texts over 1 MiB. The one ZipWriter is
 * used by all steps in order, and the first failing step ends the export with its error.
 */
#include "data/diagnostic_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "data/logs.hpp"
#include "data/secret_mask.hpp"
#include "data/workspace.hpp"
#include "platform/known_folders.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

// Example: base "/w/logs", path "/w/logs/a/b.txt" and prefix "logs" give "logs/a/b.txt"; the base
// itself, another tree, or a sibling such as "/w/logs2/x" gives nothing.
std::optional<std::string> entry_name(const fs::path& base, const fs::path& p, const std::string& prefix) {
  const std::string b = base.native(), s = p.native();
  if (s.size() <= b.size() || s.compare(0, b.size(), b) != 0) return std::nullopt;
  size_t off = b.size();
  // When the base has no trailing slash, the next character must be one, so only a true child
  // matches.
  if (b.back() != '/') {
    if (s[off] != '/') return std::nullopt;
  }
  while (off < s.size() && s[off] == '/') ++off;
  std::string rel = sanitize_utf8(s.substr(off));
  for (auto& c : rel)
    if (c == '\\') c = '/';
  return prefix + "/" + rel;
}

// Starts an entry and writes the (masked) content.
Status add_entry(platform::ZipWriter& zip, const std::string& name, const std::string& content, std::time_t mtime,
                 const char* start_prefix) {
  // Masking comes first so the size declared at start_entry is that of the masked text.
  const std::string masked = mask_secrets(content);
  if (auto s = zip.start_entry(name, masked.size(), mtime); !s.ok()) return err(start_prefix + s.error());
  if (auto w = zip.write_data(masked); !w.ok()) return err("zip write error: " + w.error());
  return ok_status();
}

// Closes its descriptor when it goes out of scope, on every return path of add_file_entry.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Larger texts are read and masked on a second thread while this one
// compresses, so the two costs overlap instead of adding up.
constexpr std::uint64_t kMaskPipelineMin = 1 << 20;

// Masked pieces handed from the reading thread to the compressing one; at
// most kDepth pieces wait, so memory stays bounded whatever the file size.
class PieceQueue {
 public:
  static constexpr size_t kDepth = 3;
  // False once the consumer has stopped.
  bool push(std::string piece) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || q_.size() < kDepth; });
    if (stopped_) return false;
    q_.push_back(std::move(piece));
    // One condition variable serves both sides, so every change wakes all waiters and each
    // re-checks its own predicate.
    cv_.notify_all();
    return true;
  }
  // False at the end of the stream.
  bool pop(std::string& piece) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    // After close the remaining pieces are still handed out; only a closed and empty queue ends
    // the stream.
    if (q_.empty()) return false;
    piece = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false, stopped_ = false;
};

Status append_masked_pipelined(platform::ZipWriter& zip, int fd, std::uint64_t size) {
  PieceQueue queue;
  std::exception_ptr failure;
  std::thread reader([&] {
    try {
      SecretMaskStream mask;
      bool more = true;
      (void)platform::read_in_pieces(fd, size, [&](const char* d, size_t n) {
        std::string out;
        out.reserve(n + 64);
        mask.feed(std::string_view(d, n), out);
        // A false push means the compressing side gave up, so reading stops and no final piece is
        // made.
        more = queue.push(std::move(out));
        return more;
      });
      if (more) {
        std::string out;
        mask.finish(out);
        queue.push(std::move(out));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Closed on every path, including an exception, so the loop below ends.
    queue.close();
  });
  Status written = ok_status();
  std::string piece;
  while (queue.pop(piece)) {
    written = zip.append(piece.data(), piece.size());
    if (!written.ok()) {
      queue.stop();
      break;
    }
  }
  // Stopping before join releases a reader blocked on a full queue; without it a failed append
  // would leave both threads waiting forever.
  queue.stop();
  reader.join();
  // An exception from the reader is rethrown here on the calling thread, after the reader has been
  // joined.
  if (failure) std::rethrow_exception(failure);
  return written;
}

// Copies a file into an entry in pieces, masking secrets on the way; a file
// holding a NUL byte (binary content) goes in unchanged. A file that is not
// regular or cannot be read gives an empty entry (a FIFO or device is never
// waited on).
Status add_file_entry(platform::ZipWriter& zip, const fs::path& path, const std::string& name, std::time_t mtime) {
  struct stat st {};
  auto opened = platform::open_regular_file(path, &st);
  if (!opened.ok()) return add_entry(zip, name, "", mtime, "zip start error: ");
  Fd f{opened.value()};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool binary = false;
  // This first pass only looks for a NUL byte and stops at the first piece that holds one.
  Status scan = platform::read_in_pieces(f.fd, size, [&](const char* d, size_t n) {
    binary = std::memchr(d, 0, n) != nullptr;
    return !binary;
  });
  // The file is rewound for the copy pass; if the scan or the rewind fails, the entry is written
  // empty.
  if (!scan.ok() || ::lseek(f.fd, 0, SEEK_SET) != 0) return add_entry(zip, name, "", mtime, "zip start error: ");

  // A masked text's length is known only at its end.
  if (auto s = zip.start_entry(name, binary ? std::optional<std::uint64_t>(size) : std::nullopt, mtime); !s.ok())
    return err("zip start error: " + s.error());
  Status written = ok_status();
  if (binary) {
    (void)platform::read_in_pieces(f.fd, size, [&](const char* d, size_t n) {
      written = zip.append(d, n);
      return written.ok();
    });
  } else if (size <= kMaskPipelineMin) {
    SecretMaskStream mask;
    std::string out;
    (void)platform::read_in_pieces(f.fd, size, [&](const char* d, size_t n) {
      out.clear();
      mask.feed(std::string_view(d, n), out);
      written = zip.append(out.data(), out.size());
      return written.ok();
    });
    if (written.ok()) {
      out.clear();
      // The stream's final output, from finish, is appended after the last piece.
      mask.finish(out);
      written = zip.append(out.data(), out.size());
    }
  } else {
    written = append_masked_pipelined(zip, f.fd, size);
  }
  if (!written.ok()) return err("zip write error: " + written.error());
  if (auto e = zip.end_entry(); !e.ok()) return err("zip write error: " + e.error());
  return ok_status();
}

}  // namespace

std::vector<fs::path> zip_collect_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  platform::walk_tree(dir, [&](const fs::path& p, const struct stat* st) {
    // A path whose stat is null is kept too; only folders are left out.
    if (!st || !S_ISDIR(st->st_mode)) out.push_back(p);
  });
  return out;
}

Status zip_add_file(platform::ZipWriter& zip, const fs::path& path, const std::string& name, std::time_t mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ok_status();
  return add_file_entry(zip, path, name, mtime);
}

Status zip_add_dir(platform::ZipWriter& zip, const fs::path& dir, const std::string& prefix, std::time_t mtime,
                   std::uint64_t budget) {
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return ok_status();
  struct Item {
    fs::path path;
    bool has_time;
    struct timespec time;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (auto& p : zip_collect_dir(dir)) {
    struct stat st {};
    bool ok = ::stat(p.c_str(), &st) == 0;
    items.push_back({p, ok, ok ? st.st_mtim : timespec{}, ok ? static_cast<std::uint64_t>(st.st_size) : 0});
  }
  // Files with a known time come first, newest first to the nanosecond; those without go last.
  // stable_sort keeps walk order among equal times.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.has_time != b.has_time) return a.has_time;
    if (!a.has_time) return false;
    if (a.time.tv_sec != b.time.tv_sec) return a.time.tv_sec > b.time.tv_sec;
    return a.time.tv_nsec > b.time.tv_nsec;
  });
  std::uint64_t total = 0;
  for (const auto& it : items) {
    const std::uint64_t sum = total + it.size;
    // A file that would pass the budget is skipped, but later smaller ones may still fit: with
    // budget 10 and sizes 6, 5, 3 in that order, 6 and 3 are added for a total of 9.
    if (sum > budget) continue;
    auto name = entry_name(dir, it.path, prefix);
    if (!name) continue;
    if (auto s = add_file_entry(zip, it.path, *name, mtime); !s.ok()) return s;
    // The budget counts sizes from stat before masking, and only files actually added.
    total = sum;
  }
  return ok_status();
}

Result<std::string> export_diagnostic_bundle(const std::string& workspace_id,
                                             const std::optional<std::string>& system_info_json,
                                             const std::optional<std::string>& dest_path) {
  // An id that checked_workspace_dir rejects ends the export with its error.
  auto ws = checked_workspace_dir(workspace_id);
  if (!ws.ok()) return err(ws.error());
  const fs::path workspace = ws.value();
  const fs::path data = workspace / "data";
  const fs::path logs_dir = resolve_logs_dir();

  fs::path target;
  if (dest_path) {
    target = *dest_path;
  } else {
    // Without a destination, the file is named with the current Unix seconds and placed by
    // downloads_target.
    auto t = platform::downloads_target("brivok-diagnostic-" + std::to_string(unix_seconds_now()) + ".zip");
    if (!t.ok()) return err(t.error());
    target = t.value();
  }
  if (target.has_parent_path())
    if (auto made = platform::create_folders_below_top(target.parent_path()); !made.ok())
      return err("Cannot create directory: " + made.error());
  platform::ZipWriter zip;
  if (auto c = zip.create(target); !c.ok()) return err("Failed to create zip file: " + c.error());
  const std::time_t mtime = std::time(nullptr);

  // Row 1: the workspace's logs, whole.
  const fs::path ws_logs = workspace / "logs";
  struct stat st {};
  if (::stat(ws_logs.c_str(), &st) == 0) {
    // Taken as the walk finds them: no list of every file is kept.
    Status failed = ok_status();
    platform::walk_tree(ws_logs, [&](const fs::path& p, const struct stat* fst) {
      // After the first failure every later file is ignored; the callback has no way to end the
      // walk, so it returns early.
      if (!failed.ok() || (fst && S_ISDIR(fst->st_mode))) return;
      auto name = entry_name(ws_logs, p, "logs");
      if (!name) return;
      failed = add_file_entry(zip, p, *name, mtime);
    });
    if (!failed.ok()) return err(failed.error());
  }

  // Each data folder with its byte budget; a folder that does not exist adds nothing.
  static const std::pair<const char*, std::uint64_t> kSampled[] = {
      {"llm_debug", 10485760}, {"delegation_logs", 2097152}, {"react_traces", 5242880}, {"traces", 2097152},
      {"orgs", 2097152},       {"tool_overflow", 2097152},   {"failure_analysis", 1048576}, {"retrospects", 1048576}};
  for (const auto& [name, budget] : kSampled)
    if (auto s = zip_add_dir(zip, data / name, name, mtime, budget); !s.ok()) return err(s.error());

  const std::pair<fs::path, const char*> kFiles[] = {
      {data / "runtime_state.json", "state/runtime_state.json"},
      {data / "sub_agent_states.json", "state/sub_agent_states.json"},
      {data / "backend.heartbeat", "state/backend.heartbeat"},
      {data / "sessions" / "sessions.json", "state/sessions.json"},
      {data / "sessions" / "channel_registry.json", "state/channel_registry.json"},
      {data / "scheduler" / "tasks.json", "state/scheduler_tasks.json"},
      {data / "scheduler" / "executions.json", "state/scheduler_executions.json"},
      {logs_dir / "frontend.log", "global_logs/frontend.log"},
      {logs_dir / "crash.log", "global_logs/crash.log"}};
  // Missing or non-regular files are skipped silently.
  for (const auto& [path, name] : kFiles)
    if (auto s = zip_add_file(zip, path, name, mtime); !s.ok()) return err(s.error());

  // Row 19: onboarding logs directly in the root logs folder.
  {
    std::error_code ec;
    fs::directory_iterator it(logs_dir, ec);
    // An error opening or advancing the iterator ends the scan quietly.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string fname = sanitize_utf8(it->path().filename().native());
      // Fifteen is the shortest match, "onboarding-.log" (11 plus 4 characters).
      const bool match = fname.size() >= 15 && fname.rfind("onboarding-", 0) == 0 &&
                         fname.compare(fname.size() - 4, 4, ".log") == 0;
      if (!match) continue;
      if (auto s = zip_add_file(zip, it->path(), "global_logs/" + fname, mtime); !s.ok()) return err(s.error());
    }
  }

  // The system information is masked like the files.
  if (system_info_json)
    if (auto s = add_entry(zip, "system-info.json", *system_info_json, mtime, "zip error: "); !s.ok())
      return err(s.error());

  if (auto f = zip.finish(); !f.ok()) return err("zip finish error: " + f.error());
  return platform::path_text(target);
}

}  // namespace brivok
