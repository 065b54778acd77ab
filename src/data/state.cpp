#include "data/state.hpp"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <exception>

#include "data/paths.hpp"
#include "data/state_migration.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

fs::path state_path() { return resolve_root_dir() / "state.json"; }

// True when nothing (not even a dangling link) stands at `p`'s place in a
// way that a read could report on: the file is simply absent.
bool absent(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return st.type() == fs::file_type::not_found;
}

// Copies unreadable content to "state.json.unreadable-<secs>[-n]" beside the
// file (a copy of the same bytes already there is enough).
Status keep_aside(const fs::path& p, const std::string& bytes) {
  const std::string base = "state.json.unreadable-" + std::to_string(std::time(nullptr));
  for (int n = 0; n < 100; ++n) {
    const fs::path aside = p.parent_path() / (n ? base + "-" + std::to_string(n) : base);
    auto old = platform::read_file(aside);
    if (old.ok() && old.value() == bytes) return ok_status();
    if (!absent(aside)) continue;
    return platform::atomic_write_file(aside, bytes);
  }
  return err("no free name for a copy");
}

// The record a writer starts a new file from: it is written in the current
// layout, so it carries the current version (a 0 would have the next start
// migrate it and keep a backup of it).
AppStateFile fresh_app_state() {
  AppStateFile s;
  s.configVersion = kCurrentConfigVersion;
  return s;
}

}  // namespace

AppStateFile default_app_state() {
  AppStateFile s;
  s.configVersion = 0;
  return s;
}

AppStateFile read_app_state() {
  auto text = platform::read_file(state_path());
  if (!text.ok()) return default_app_state();
  auto rec = read_app_state_file(text.value());
  if (!rec.ok()) return default_app_state();
  return std::move(rec.value());
}

Result<AppStateFile> read_app_state_for_update() { return read_app_state_for_update(resolve_root_dir()); }

Result<AppStateFile> read_app_state_for_update(const fs::path& root) {
  fs::path p = root / "state.json";
  if (absent(p)) return fresh_app_state();
  auto text = platform::read_file(p);
  if (!text.ok()) return err("read state.json failed: " + text.error());
  auto rec = read_app_state_file(text.value());
  if (!rec.ok()) {
    // Invalid content is replaced, but never lost: a copy is kept aside first.
    if (auto st = keep_aside(p, text.value()); !st.ok())
      return err("read state.json failed: " + rec.error() + "; keeping a copy failed: " + st.error());
    return fresh_app_state();
  }
  return std::move(rec.value());
}

Status write_app_state(const AppStateFile& state) { return write_app_state(state, resolve_root_dir()); }

Status write_app_state(const AppStateFile& state, const fs::path& root) {
  fs::path p = root / "state.json";
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return err("create_dir_all failed: " + platform::error_text(ec));
  }
  std::string bytes;
  try {
    bytes = to_pretty(json(state));
  } catch (const std::exception& e) {
    return err(std::string("serialize failed: ") + e.what());
  }
  auto st = platform::atomic_write_file(p, bytes);
  if (!st.ok()) return err("write state.json failed: " + st.error());
  return ok_status();
}

// ---- state_lock -------------------------------------------------------------

namespace {
std::mutex& state_mutex() {
  static auto* m = new std::mutex();  // never destroyed
  return *m;
}
std::atomic<bool> g_poisoned{false};
}  // namespace

Result<StateFileLock> lock_state_file() {
  fs::path root = resolve_root_dir();
  for (;;) {
    // No root folder yet (or none possible): nothing to lock, and the write
    // reports its own error.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return StateFileLock{root, std::nullopt};
    auto l = platform::FolderLock::acquire(root);
    if (!l.ok()) return err("state lock failed: " + l.error());
    // A move holds the old root's lock until the new root is in use: the
    // root that is in use now is the one to write.
    fs::path now = resolve_root_dir();
    if (now == root) return StateFileLock{root, std::move(l.value())};
    root = std::move(now);
  }
}

Result<StateLock> lock_state() {
  state_mutex().lock();
  if (g_poisoned.load()) {
    state_mutex().unlock();
    return err("state lock failed: poisoned lock: another task failed inside");
  }
  auto file = lock_state_file();
  if (!file.ok()) {
    state_mutex().unlock();
    return err(file.error());
  }
  StateLock l;
  l.file_lock_ = std::move(file.value());
  l.held_ = true;
  l.uncaught_ = std::uncaught_exceptions();
  return Result<StateLock>(std::move(l));
}

void reset_state_lock_poison_for_tests() { g_poisoned.store(false); }

StateLock::StateLock(StateLock&& o) noexcept
    : held_(o.held_), uncaught_(o.uncaught_), file_lock_(std::move(o.file_lock_)) {
  o.held_ = false;
  o.file_lock_.lock.reset();
}

void StateLock::poison() {
  if (held_) g_poisoned.store(true);
}

StateLock::~StateLock() {
  if (!held_) return;
  if (std::uncaught_exceptions() > uncaught_) g_poisoned.store(true);
  file_lock_.lock.reset();
  state_mutex().unlock();
}

}  // namespace brivok
