#include "data/relocation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "core/path_check.hpp"
#include "data/helpers.hpp"
#include "data/move_record.hpp"
#include "data/paths.hpp"
#include "data/root_guard.hpp"
#include "data/root_users.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/folder_lock.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

using platform::error_text;
using platform::path_text;
using platform::shown_path;

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Components of a path: "/" separates, empty and "." components are dropped;
// an absolute path starts with the component "/".
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> out;
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    pos = end + 1;
  }
  return out;
}

bool has_metadata(const fs::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

// Anything of that name, a dangling link included.
bool name_taken(const fs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

bool is_dir_followed(const fs::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_file_followed(const fs::path& p, std::uint64_t* size = nullptr) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  if (size) *size = static_cast<std::uint64_t>(sb.st_size);
  return true;
}

bool out_of_space(int e) { return e == ENOSPC || e == EDQUOT; }

// A hash of a file's bytes (BLAKE2b-256).
using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

struct Hasher {
  crypto_generichash_state st;
  Hasher() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES);
  }
  void add(const char* data, size_t n) {
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(data), n);
  }
  Digest done() {
    Digest d{};
    crypto_generichash_final(&st, d.data(), d.size());
    return d;
  }
};

// What a copy saw of one entry of the source: a later look tells from it
// whether the entry changed since.
struct Seen {
  mode_t type = 0;  // S_IFMT bits
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool copied = true;       // a copy stands for it (not an entry left behind)
  bool by_content = false;  // its times cannot tell a later change: its bytes are compared
  Digest digest{};          // with by_content: of the bytes the copy got
};
// By the entry's path below the item, "/"-joined; "" is the item itself.
using Snapshot = std::map<std::string, Seen>;

// The times a filesystem keeps are coarse (a clock tick; two seconds on
// FAT): a file changed this recently before it was read may change again
// without getting new times.
constexpr std::int64_t kCoarseTimesNs = 3'000'000'000;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

timespec clock_now() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Whether a file was changed too shortly before `read_at` (when its reading began).
bool changed_lately(const struct stat& st, const timespec& read_at) {
  const std::int64_t limit = ns_of(read_at) - kCoarseTimesNs;
  return ns_of(st.st_mtim) >= limit || ns_of(st.st_ctim) >= limit;
}

// What a copy left behind in the source, and whether the target ran out of
// space. Entries the target cannot hold as they are (FIFOs, sockets,
// devices) or that cannot be read are left behind; a failure to write the
// target ends the copy with an error. With `seen`, each entry met is noted
// there as it was when it was copied.
struct CopyReport {
  std::vector<std::string> not_copied;  // "<path>: <why>"
  bool no_space = false;
  Snapshot* seen = nullptr;
  std::vector<char> buf = std::vector<char>(256 * 1024);
};

// `digest`: of the bytes copied, for a file whose times cannot tell (see needs_digest).
void note_seen(CopyReport& rep, const std::string& rel, const struct stat& st, bool copied,
               const std::optional<Digest>& digest = std::nullopt) {
  if (!rep.seen) return;
  Seen s;
  s.type = st.st_mode & S_IFMT;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  s.copied = copied;
  s.by_content = copied && digest.has_value();
  if (digest) s.digest = *digest;
  rep.seen->insert_or_assign(rel, s);
}

// Whether later looks judge a file by its bytes: asked so, or its times
// cannot tell a change made from `read_at` on.
bool needs_digest(const CopyReport& rep, const struct stat& st, bool by_content, const timespec& read_at) {
  return rep.seen && S_ISREG(st.st_mode) && (by_content || changed_lately(st, read_at));
}

std::string kind_text(mode_t m) {
  if (S_ISFIFO(m)) return "FIFO";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "device";
  return "special file";
}

void left_behind(CopyReport& rep, const fs::path& from, const fs::path& to, const std::string& why) {
  log_line("copy file " + path_text(from) + " -> " + path_text(to) + ": " + why);
  rep.not_copied.push_back(shown_path(from) + ": " + why);
}

Status target_failed(CopyReport& rep, const std::string& what, int e) {
  if (out_of_space(e)) rep.no_space = true;
  return err(what + ": " + platform::errno_text(e));
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies one regular file to a new name, with its permission bits. With
// `follow`, a link at `from` is read through (its content is copied). `rel`
// is its path below the item; `by_content`: later looks compare its bytes.
Status copy_regular(const fs::path& from, const fs::path& to, CopyReport& rep, const std::string& rel,
                    bool follow = false, bool by_content = false) {
  // Noted as left behind, so that a later look does not take it for new.
  auto behind = [&](const std::string& why, const struct stat* st) {
    struct stat now {};
    if (st) note_seen(rep, rel, *st, false);
    else if ((follow ? ::stat(from.c_str(), &now) : ::lstat(from.c_str(), &now)) == 0) note_seen(rep, rel, now, false);
    left_behind(rep, from, to, why);
    return ok_status();
  };
  Fd in{::open(from.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (in.fd < 0) return behind(platform::errno_text(errno), nullptr);
  const timespec read_at = clock_now();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return behind(platform::errno_text(errno), nullptr);
  if (!S_ISREG(st.st_mode)) return behind(kind_text(st.st_mode), &st);
  const std::string what = "copy file " + shown_path(from) + " -> " + shown_path(to);
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return target_failed(rep, what, errno);
  std::optional<Hasher> hash;
  if (needs_digest(rep, st, by_content, read_at)) hash.emplace();
  for (;;) {
    ssize_t n = ::read(in.fd, rep.buf.data(), rep.buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::unlink(to.c_str());
      return behind(platform::errno_text(e), &st);
    }
    if (n == 0) break;
    if (hash) hash->add(rep.buf.data(), static_cast<size_t>(n));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, rep.buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return target_failed(rep, what, w < 0 ? errno : EIO);
      off += w;
    }
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return target_failed(rep, what, errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return target_failed(rep, what, errno);
  note_seen(rep, rel, st, true, hash ? std::optional<Digest>(hash->done()) : std::nullopt);
  return ok_status();
}

std::string below(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

Status copy_tree(const fs::path& src, const fs::path& dst, CopyReport& rep, const std::string& rel = "");

// Copies one entry of a folder (`rel` its path below the item): a link as a
// link, a folder with everything in it, anything else as a regular file.
Status copy_entry(const fs::path& entry, const fs::path& target, CopyReport& rep, const std::string& rel) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    left_behind(rep, entry, target, platform::errno_text(errno));
    return ok_status();
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code lec;
    fs::copy_symlink(entry, target, lec);
    if (lec) return target_failed(rep, "copy file " + shown_path(entry) + " -> " + shown_path(target), lec.value());
    note_seen(rep, rel, st, true);
    return ok_status();
  }
  if (S_ISDIR(st.st_mode)) return copy_tree(entry, target, rep, rel);
  return copy_regular(entry, target, rep, rel);
}

// Copies the tree. Links are copied as links, never followed: no cycles,
// nothing from outside the tree (a virtual environment's interpreter is such
// a link). The item itself (`rel` empty) may be reached through a link.
Status copy_tree(const fs::path& src, const fs::path& dst, CopyReport& rep, const std::string& rel) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return target_failed(rep, "create dir " + shown_path(dst), ec.value());
  struct stat st {};
  if ((rel.empty() ? ::stat(src.c_str(), &st) : ::lstat(src.c_str(), &st)) != 0)
    return err("read dir " + shown_path(src) + ": " + platform::errno_text(errno));
  note_seen(rep, rel, st, true);
  fs::directory_iterator it(src, ec);
  if (ec) return err("read dir " + shown_path(src) + ": " + error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      left_behind(rep, src, dst, error_text(ec));
      break;
    }
    const std::string name = it->path().filename().string();
    if (auto r = copy_entry(it->path(), dst / name, rep, below(rel, name)); !r.ok()) return r;
  }
  return ok_status();
}

// Whether a regular file holds the bytes of `digest`; false when it cannot be read.
bool holds_digest(const fs::path& p, const Digest& digest, bool follow) {
  Fd fd{::open(p.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Hasher hash;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.add(buf.data(), static_cast<size_t>(n));
  }
  return hash.done() == digest;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether an entry is still the one a copy saw. A folder is judged by its
// entries; `renamed`: the item itself was renamed since, which changes its
// ctime alone.
bool same_entry(const struct stat& st, const Seen& s, bool renamed) {
  if ((st.st_mode & S_IFMT) != s.type || st.st_dev != s.dev || st.st_ino != s.ino) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return st.st_size == s.size && same_time(st.st_mtim, s.mtime) && (renamed || same_time(st.st_ctim, s.ctime));
}

std::string parent_rel(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// What of an item differs from what its copy was made of: the paths below
// it ("" the item itself) that are new, changed or gone since; a folder that
// is new or was replaced counts whole. Files whose times cannot tell are
// judged by the bytes the copy got (the copy itself may be written to once
// it is in use). `renamed`: the item was renamed since it was copied.
std::vector<std::string> changes_since_copy(const fs::path& item, const Snapshot& seen, bool renamed) {
  std::vector<std::string> changed;
  std::set<std::string> same;  // unchanged entries (folders among them listed in full)
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = std::move(todo.back());
    todo.pop_back();
    const fs::path at = rel.empty() ? item : item / rel;
    struct stat st {};
    if ((rel.empty() ? ::stat(at.c_str(), &st) : ::lstat(at.c_str(), &st)) != 0) {
      if (errno != ENOENT) changed.push_back(rel);  // cannot tell
      continue;                                     // gone: found below
    }
    const auto it = seen.find(rel);
    if (it == seen.end() || !same_entry(st, it->second, renamed && rel.empty()) ||
        (it->second.by_content && !holds_digest(at, it->second.digest, rel.empty()))) {
      changed.push_back(rel);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      same.insert(rel);
      continue;
    }
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator dir(at, ec);
    for (fs::directory_iterator end; !ec && dir != end; dir.increment(ec))
      names.push_back(dir->path().filename().string());
    if (ec) {
      changed.push_back(rel);
      continue;
    }
    same.insert(rel);
    for (auto& n : names) todo.push_back(below(rel, n));
  }
  // Gone: seen in a folder that is unchanged but no longer there.
  for (const auto& [rel, s] : seen) {
    if (same.count(rel) || std::find(changed.begin(), changed.end(), rel) != changed.end()) continue;
    if (rel.empty() || same.count(parent_rel(rel))) changed.push_back(rel);
  }
  return changed;
}

// Brings the copy of an item up to what the item holds now, for the paths
// changes_since_copy named: each is copied again, or taken away when it is
// gone from the item.
Status copy_changes(const fs::path& item, const fs::path& copy, bool file_item, const std::vector<std::string>& changed,
                    CopyReport& rep) {
  for (const auto& rel : changed) {
    const fs::path from = rel.empty() ? item : item / rel, to = rel.empty() ? copy : copy / rel;
    std::error_code ec;
    fs::remove_all(to, ec);
    if (ec) return target_failed(rep, "remove " + shown_path(to), ec.value());
    std::erase_if(*rep.seen,
                  [&](const auto& e) { return rel.empty() || e.first == rel || e.first.starts_with(rel + "/"); });
    const std::string shown = path_text(from);
    std::erase_if(rep.not_copied, [&](const std::string& n) {
      return n.starts_with(shown + ": ") || n.starts_with(shown + "/");
    });
    struct stat st {};
    if (file_item) {
      if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone
      if (auto r = copy_regular(from, to, rep, rel, true, true); !r.ok()) return r;
    } else if (rel.empty()) {
      if (::stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // gone
      if (auto r = copy_tree(from, to, rep); !r.ok()) return r;
    } else if (::lstat(from.c_str(), &st) == 0) {
      if (auto r = copy_entry(from, to, rep, rel); !r.ok()) return r;
    }
  }
  return ok_status();
}

// Whether `inner` equals `outer` or lies below it, by components.
bool within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (inner.size() < outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  return abs.lexically_normal();
}

// The lock around root_config.json. A holder that unwinds marks it poisoned.
struct RootConfigLock {
  std::mutex mu;
  bool poisoned = false;
};

RootConfigLock& root_config_lock() {
  static RootConfigLock lock;
  return lock;
}

std::string inside_item_text(const std::string& item) {
  return "目标路径位于当前数据目录的 " + item + " 目录内，无法迁移";
}

std::string format_mb(double mb) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", mb);
  return buf;
}

// A copy in progress is written under a staging name of its own run and
// takes the item's name only once every item is complete and the run's
// record is on disk (the markers of older versions carry the prefix too).
bool is_staging_name(const std::string& name) { return name.rfind(kStagingPrefix, 0) == 0; }

std::string new_run_id() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &t, sizeof bytes);
  }
  char hex[17];
  for (size_t i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return std::to_string(::getpid()) + "-" + hex;
}

std::vector<std::string> staging_entries(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_staging_name(name)) out.push_back(std::move(name));
  }
  return out;
}

// Removes what interrupted copies left in `root`. Only staging names are
// touched: never an item of the root.
void clear_staging(const fs::path& root) {
  for (const auto& name : staging_entries(root)) {
    std::error_code ec;
    fs::remove_all(root / name, ec);
    if (ec) log_line("migrate: cannot remove " + path_text(root / name) + ": " + error_text(ec));
    else log_line("migrate: removed " + path_text(root / name) + " left by an interrupted migration");
  }
}

// rename() that never replaces: an empty folder of that name would be.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (name_taken(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string first_few(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < 3; ++i) out += (i ? "; " : "") + items[i];
  if (items.size() > 3) out += "; …";
  return out;
}

// Writes "test" to a new file of this run in `dir` and removes it again:
// made exclusively, so nothing already there (a link, a FIFO, a file of
// that name) is opened or written. Answers 0 or the errno of the failure.
int write_test(const fs::path& dir) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path probe = dir / (".brivok_write_test-" + new_run_id());
    int fd = platform::create_new_file(probe, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errno;
    ssize_t n;
    do n = ::write(fd, "test", 4);
    while (n < 0 && errno == EINTR);
    int e = n == 4 ? 0 : n < 0 ? errno : EIO;
    if (::close(fd) != 0 && e == 0) e = errno;
    ::unlink(probe.c_str());
    return e;
  }
  return EEXIST;
}

// What one call made on the way, taken away again when the root does not
// change after all: folders it created (parents first) and the ownership
// record it wrote. Folders that are no longer empty stay.
struct Made {
  std::vector<fs::path> folders;
  std::optional<fs::path> record;
  bool kept = false;  // the root changed: everything stays
  void undo() {
    if (kept) return;
    kept = true;
    if (record) ::unlink(record->c_str());
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
  }
  ~Made() { undo(); }
};

// Creates `dir` with its missing parents, one folder at a time, adding each
// one it makes to `made`. The path is judged before anything is made: a link
// loop, a chain too long, a file on the way or a name that cannot be looked
// at fail at once. Answers 0 or the errno of the failure.
int make_folders(const fs::path& dir, std::vector<fs::path>& made) {
  std::vector<fs::path> chain;
  fs::path cur;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    cur /= part;
    chain.push_back(cur);
  }
  size_t have = chain.size();
  struct stat st {};
  for (; have > 0; --have) {
    if (::stat(chain[have - 1].c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
  }
  for (size_t i = have; i < chain.size(); ++i) {
    if (::mkdir(chain[i].c_str(), 0777) == 0) {
      made.push_back(chain[i]);
      continue;
    }
    const int e = errno;
    if (e == EEXIST && ::stat(chain[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return e;
  }
  return 0;
}

// A change of custom_root.txt that can be put back: what stood at its name
// (a file or a link) is kept under a temporary name of this process until
// done() or put_back().
struct MirrorChange {
  fs::path file;   // the name changed
  fs::path aside;  // what stood there, kept; empty when nothing did
  bool changed = false;

  // Puts `bytes` in place (through a link standing at `path`).
  Status replace(const fs::path& path, const std::string& bytes) {
    auto staged = platform::StagedFile::write(path, bytes, platform::Privacy::ByName, platform::AtLink::Follow);
    if (!staged.ok()) return err(staged.error());
    file = staged.value().target();
    // A folder there is the user's and fails the rename.
    if (auto s = set_aside(); !s.ok()) return s;
    changed = !aside.empty();
    if (auto c = staged.value().commit(); !c.ok()) {
      put_back();
      return c;
    }
    changed = true;
    return ok_status();
  }

  // Takes away the file (or link) at `path`; a folder there is not the
  // program's and stays.
  Status take_away(const fs::path& path) {
    file = path;
    if (auto s = set_aside(); !s.ok()) return s;
    changed = !aside.empty();
    return ok_status();
  }

  void put_back() {
    if (!changed) return;
    changed = false;
    const int rc = aside.empty() ? ::unlink(file.c_str()) : ::rename(aside.c_str(), file.c_str());
    if (rc != 0) log_line("cannot put back " + path_text(file) + ": " + platform::errno_text(errno));
    aside.clear();
  }

  void done() {
    if (!aside.empty()) ::unlink(aside.c_str());
    changed = false;
  }

 private:
  // Renames what stands at `file` (not a folder) to a temporary name.
  Status set_aside() {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return ok_status();
    aside = file.parent_path() / platform::temp_name_for(file.filename().string(), ".restore");
    if (::rename(file.c_str(), aside.c_str()) == 0) return ok_status();
    const int e = errno;
    aside.clear();
    return err(platform::errno_text(e));
  }
};

struct Staged {
  std::string name;
  fs::path staging;
  std::vector<std::string> not_copied;
  bool file = false;
  Snapshot seen;  // the source as it was copied
};

// Adds the paths below an item of `root` to `out`, for the texts.
void add_paths(const fs::path& root, const std::string& name, const std::vector<std::string>& rels,
               std::vector<std::string>& out) {
  for (const auto& rel : rels) out.push_back(shown_path(rel.empty() ? root / name : root / name / rel));
}

std::string leftovers_text(const std::string& paths) {
  return "目标目录中仍有之前的迁移未能移除的旧数据（" + paths +
         "），它们不是当前的数据，数据目录未更改。请删除这些项目后重试。";
}

std::string still_written_text(const std::string& paths) {
  return "迁移期间数据目录仍在被写入（" + paths + "），已中止迁移，配置未更改。请关闭正在使用数据目录的程序后重试。";
}

// How often a move copies again what was written into the source while it
// copied, before it gives up.
constexpr int kCopyRounds = 5;

std::function<void(const std::string&)>& step_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void step(const std::string& name) {
  if (const auto& hook = step_hook()) hook(name);
}

// Why the root may not change to `path` (none: the default root); judged
// before anything is created.
std::optional<std::string> set_custom_root_refusal(const std::string& custom, bool migrate) {
  bool set_case = !custom.empty();
  fs::path target = set_case ? fs::path(custom) : default_root_dir();

  if (set_case) {
    if (!target.is_absolute()) return "请使用绝对路径（如 D:\\MyData\\.brivok 或 /data/brivok）";
    if (has_metadata(target) && !is_dir_followed(target)) return "指定的路径已存在但不是目录";
    if (auto why = root_target_refusal(target)) return why;
  }
  // A target inside one of the items to be moved would receive a copy of
  // itself and then be removed with the old items.
  if (migrate) {
    fs::path source = resolve_root_dir();
    if (!same_place(source, target))
      if (auto item = migrated_item_containing(source, target)) return inside_item_text(*item);
  }
  return std::nullopt;
}

// The target made and tried for writing (set case), before anything else.
Status prepare_target(const fs::path& target, Made& made) {
  if (int e = make_folders(target, made.folders); e != 0) return err("无法创建目标目录: " + platform::errno_text(e));
  if (int e = write_test(target); e != 0) return err("目标目录无写入权限: " + platform::errno_text(e));
  return ok_status();
}

Result<RootDirInfo> set_custom_root_locked(const std::string& custom, bool migrate, Made& made,
                                           const std::function<Status()>& stop_backends,
                                           const RootBackendTest& is_root_backend) {
  bool set_case = !custom.empty();
  fs::path target = set_case ? fs::path(custom) : default_root_dir();

  if (auto why = set_custom_root_refusal(custom, migrate)) return err(*why);
  // What a move killed part way left is settled before anything is judged
  // or copied (the caller holds the default root's lock): nothing of it is
  // taken for data, and what stays is named.
  const fs::path def = default_root_dir();
  std::vector<std::string> kept = settle_dead_moves(def);  // what the answer names
  // What a dead move could not take away from the target is no data: the
  // root does not change to a folder that still holds it.
  if (const auto left = dead_move_leftovers(def, target); !left.empty()) {
    std::vector<std::string> shown;
    for (const auto& name : left) shown.push_back(path_text(target / name));
    return err(leftovers_text(first_few(shown)));
  }
  if (set_case)
    if (auto p = prepare_target(target, made); !p.ok()) return err(p.error());

  const fs::path source = resolve_root_dir();
  const bool moving = migrate && !same_place(source, target) && has_metadata(source);
  const std::string run = new_run_id();
  // From before the first copy until the copies are placed or gone, the
  // default root marks where this run copies to.
  struct Mark {
    std::optional<fs::path> path;
    ~Mark() {
      if (path) drop_move_mark(*path);
    }
  } mark;
  if (moving) {
    if (int e = make_folders(def, made.folders); e != 0)
      return err("create default root dir failed: " + platform::errno_text(e));
    auto m = mark_move_target(def, run, target);
    if (!m.ok()) return err("迁移失败，已中止迁移，配置未更改。错误: " + m.error());
    mark.path = m.value();
  }
  if (set_case && record_root_ownership(target)) made.record = target / ".brivok-root";

  std::optional<fs::path> old_root;
  std::optional<std::string> keep_old;  // why the old items stay
  std::vector<Staged> staged;  // complete copies under their staging names
  auto drop_staged = [&] {
    for (const auto& s : staged) {
      std::error_code rec;
      fs::remove_all(s.staging, rec);
    }
  };
  // What the folder held before it became a root stays where it is.
  const RootOwnership owner = moving ? root_ownership(source) : RootOwnership{};
  auto is_foreign = [&](const char* name) {
    return std::find(owner.foreign.begin(), owner.foreign.end(), name) != owner.foreign.end();
  };
  std::set<std::string> decided;  // items copied, skipped or failed
  // The backends that run from the source write into it: they stop before
  // anything is copied, and whatever started one meanwhile finds it stopped
  // again before each look at what was copied. Nobody else may work in the
  // source, neither before they are stopped (a refusal then leaves them
  // running and their files as they are) nor after: nothing is removed from
  // under a process there.
  std::function<bool(std::uint32_t)> source_backend;
  if (is_root_backend) source_backend = [&](std::uint32_t pid) { return is_root_backend(pid, source); };
  auto stop = [&]() -> std::optional<std::string> {
    if (auto why = root_in_use_refusal(source, source_backend)) return why;
    if (stop_backends)
      if (auto st = stop_backends(); !st.ok())
        return "数据目录中运行的后端服务无法停止，已中止迁移，配置未更改。错误: " + st.error();
    return root_in_use_refusal(source);
  };
  // The program's own long jobs (a venv made, pip) neither run in the source
  // or the target as the move begins nor start until it has ended.
  std::optional<RootJobsHeld> jobs_held;
  if (moving) {
    if (!has_metadata(target))
      if (int e = make_folders(target, made.folders); e != 0) return err("无法创建目标目录: " + platform::errno_text(e));
    // Nothing else migrates now (the caller holds the lock across
    // processes): whatever a staging name holds is left by a dead run.
    clear_staging(target);
    std::vector<std::string> errors;
    auto skip_existing = [&](const std::string& name) {
      kept.push_back(name + ": 目标目录中已有同名项，未复制，原数据保留在 " + path_text(source / name));
    };
    // Where the program cannot tell its items from the user's, copies are
    // made but nothing of the old root is removed.
    if (owner.unknown) keep_old = "原数据目录 " + path_text(source) + " " + *owner.unknown + "，已复制的项目仍保留在原处";
    auto held = RootJobsHeld::hold(source, target);
    if (!held.ok()) return err(held.error());
    jobs_held.emplace(std::move(held.value()));
    if (auto why = stop()) return err(*why);
    step("backends stopped");
    // Copies one item under its staging name; answers the error that ends
    // the move.
    auto copy_item = [&](const char* name, bool dir) -> std::optional<std::string> {
      fs::path from = source / name;
      if (!(dir ? is_dir_followed(from) : is_file_followed(from)) || is_foreign(name)) return std::nullopt;
      decided.insert(name);
      if (name_taken(target / name)) {
        skip_existing(name);
        return std::nullopt;
      }
      // The old item's identity as the clean-up will record it, before it
      // is looked at (on an overlay a folder gets a new one when changed).
      if (!root_override() && !keep_old) pin_item_id(from);
      // Without its state file the new root would list no workspace.
      const bool critical = std::string(name) == (dir ? "workspaces" : "state.json");
      Staged s{name, target / staging_name(name, run), {}, !dir, {}};
      CopyReport rep;
      rep.seen = &s.seen;
      // A file's links followed, as the check above: the content is copied.
      auto r = dir ? copy_tree(from, s.staging, rep) : copy_regular(from, s.staging, rep, "", true, true);
      if (!dir && r.ok() && !rep.not_copied.empty()) r = err(rep.not_copied.front());
      if (!r.ok()) {
        std::error_code rec;
        fs::remove_all(s.staging, rec);
        const std::string text = std::string(name) + ": " + r.error();
        log_line(dir ? "migrate dir " + text : "migrate file " + text);
        if (critical || rep.no_space) {
          drop_staged();
          if (critical)
            return std::string(dir ? "关键目录 " : "关键文件 ") + name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error();
          return std::string("目标磁盘空间不足，") + name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error();
        }
        errors.push_back(text);
        kept.push_back(std::string(name) + (dir ? ": 复制失败，原数据保留在 " : ": 复制失败，原文件保留在 ") +
                       path_text(from) + "（" + r.error() + "）");
        return std::nullopt;
      }
      s.not_copied = std::move(rep.not_copied);
      staged.push_back(std::move(s));
      return std::nullopt;
    };
    // Items that appeared in the source since the first copy.
    auto copy_new_items = [&]() -> std::optional<std::string> {
      for (const char* name : kMigratedFolders)
        if (!decided.count(name))
          if (auto e = copy_item(name, true)) return e;
      for (const char* name : kMigratedFiles)
        if (!decided.count(name))
          if (auto e = copy_item(name, false)) return e;
      return std::nullopt;
    };
    for (const char* name : kMigratedFolders) {
      if (auto e = copy_item(name, true)) return err(*e);
      if (decided.count(name)) step(std::string("copied ") + name);
    }
    for (const char* name : kMigratedFiles) {
      if (auto e = copy_item(name, false)) return err(*e);
      if (decided.count(name)) step(std::string("copied ") + name);
    }
    // What was written into the source while it was copied goes to the
    // copies too, look after look, until a look finds the source as copied.
    for (int round = 0;; ++round) {
      if (auto why = stop()) {
        drop_staged();
        return err(*why);
      }
      if (auto e = copy_new_items()) return err(*e);
      std::vector<std::pair<Staged*, std::vector<std::string>>> changes;
      std::vector<std::string> shown;
      for (auto& s : staged)
        if (auto c = changes_since_copy(source / s.name, s.seen, false); !c.empty()) {
          add_paths(source, s.name, c, shown);
          changes.emplace_back(&s, std::move(c));
        }
      if (changes.empty()) break;
      if (round == kCopyRounds) {
        drop_staged();
        return err(still_written_text(first_few(shown)));
      }
      for (auto& [s, c] : changes) {
        CopyReport rep;
        rep.seen = &s->seen;
        rep.not_copied = std::move(s->not_copied);
        auto r = copy_changes(source / s->name, s->staging, s->file, c, rep);
        if (r.ok() && s->file && !rep.not_copied.empty()) r = err(rep.not_copied.front());
        s->not_copied = std::move(rep.not_copied);
        if (!r.ok()) {
          log_line("migrate " + s->name + ": " + r.error());
          drop_staged();
          if (rep.no_space)
            return err("目标磁盘空间不足，" + s->name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error());
          return err("迁移失败，已中止迁移，配置未更改。错误: " + s->name + ": " + r.error());
        }
      }
      // An item taken out of the source meanwhile is not moved.
      std::erase_if(staged, [](const Staged& s) { return !name_taken(s.staging); });
      step("copied again");
    }
    step("copies checked");
    if (!errors.empty())
      log_line("migration completed with " + std::to_string(errors.size()) + " non-critical errors");
    if (!is_dir_followed(target)) {
      drop_staged();
      return err("迁移完成后目标目录不可访问，未更改配置。请检查磁盘连接后重试。");
    }
    // Every copy on disk before the root changes (space the filesystem
    // only finds short of now is a failure too).
    {
      Fd fd{::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (fd.fd >= 0 && ::syncfs(fd.fd) != 0) {
        int e = errno;
        drop_staged();
        return err("迁移失败，已中止迁移，配置未更改。错误: " + platform::errno_text(e));
      }
    }
    old_root = source;
  }

  if (int e = make_folders(def, made.folders); e != 0) {
    drop_staged();
    return err("create default root dir failed: " + platform::errno_text(e));
  }
  RootConfig cfg;
  if (set_case) cfg.custom_root = custom;
  std::string text;
  try {
    text = to_pretty(json(cfg));
  } catch (const std::exception& e) {
    drop_staged();
    return err(std::string("serialize root config failed: ") + e.what());
  }
  // Replacing root_config.json is the one moment the root changes: all
  // that may fail comes before it. custom_root.txt, which only shows the
  // user the setting and is read by nothing, is put in place (or, on a
  // reset, taken away) first and put back as it was when the record cannot
  // be replaced. A link the user put at either name stays: the file it
  // leads to is written.
  const auto through_link = platform::AtLink::Follow;
  const fs::path config_file = def / "root_config.json";
  const auto config_before = file_id(config_file);
  auto config = platform::StagedFile::write(config_file, text, platform::Privacy::ByName, through_link);
  if (!config.ok()) {
    drop_staged();
    return err("write root_config.json failed: " + config.error());
  }
  step("root config staged");
  MirrorChange mirror;
  if (set_case) {
    if (auto w = mirror.replace(def / "custom_root.txt", custom); !w.ok()) {
      drop_staged();
      return err("write custom_root.txt failed: " + w.error());
    }
  } else if (auto w = mirror.take_away(def / "custom_root.txt"); !w.ok()) {
    drop_staged();
    return err("remove custom_root.txt failed: " + w.error());
  }
  step("custom_root.txt changed");

  // The copies take the items' names only once the run's record is on
  // disk: a run that dies from here on is settled by the next move or start.
  MoveRecord rec;
  std::optional<fs::path> record_file;
  std::vector<Staged> moved;  // items that took their name in the target
  // Items this run placed in the target, removed again when the root does
  // not change after all (the record last).
  auto drop_moved = [&] {
    for (const auto& m : moved) {
      std::error_code ec;
      fs::remove_all(target / m.name, ec);
    }
    moved.clear();
    drop_staged();
    if (record_file) {
      sync_folder(target);
      drop_move_record(*record_file);
    }
    mirror.put_back();
  };
  if (!staged.empty()) {
    rec.run = run;
    rec.source = *old_root;
    rec.target = target;
    rec.config_before = config_before;
    const auto config_after = file_id(config.value().temp());
    if (!config_after) {
      drop_moved();
      return err("write root_config.json failed: " + platform::errno_text(errno));
    }
    rec.config_after = *config_after;
    // What the clean-up takes out of the old root once the root has
    // changed: nothing while BRIVOK_ROOT keeps the old root in use, or
    // where the program cannot tell its items from the user's.
    const bool old_stays = root_override().has_value() || keep_old.has_value();
    for (const auto& s : staged) {
      if (auto id = item_id(s.staging)) rec.placed.push_back({s.name, *id, false});
      if (auto id = item_id(*old_root / s.name); id && !old_stays)
        rec.retire.push_back({s.name, *id, !s.not_copied.empty()});
    }
    auto written = write_move_record(def, rec);
    if (!written.ok()) {
      drop_moved();
      return err("迁移失败，已中止迁移，配置未更改。错误: " + written.error());
    }
    record_file = written.value();
    step("record written");
    // Every item complete: each takes its name.
    for (auto& s : staged) {
      if (int e = rename_no_replace(s.staging, target / s.name); e != 0) {
        drop_moved();
        return err("迁移失败，已中止迁移，配置未更改。错误: " + s.name + ": " + platform::errno_text(e));
      }
      moved.push_back(s);
      step("placed " + s.name);
    }
    // The names on disk before the root changes.
    sync_folder(target);
  }
  if (old_root) {
    // The last look before the switch: the source as its copies hold it,
    // or the move ends with nothing changed.
    if (auto why = stop()) {
      drop_moved();
      return err(*why);
    }
    std::vector<std::string> shown;
    for (const auto& m : moved)
      add_paths(source, m.name, changes_since_copy(source / m.name, m.seen, false), shown);
    for (const char* name : kMigratedFolders)
      if (!decided.count(name) && is_dir_followed(source / name) && !is_foreign(name))
        shown.push_back(shown_path(source / name));
    for (const char* name : kMigratedFiles)
      if (!decided.count(name) && is_file_followed(source / name) && !is_foreign(name))
        shown.push_back(shown_path(source / name));
    if (!shown.empty()) {
      drop_moved();
      return err(still_written_text(first_few(shown)));
    }
    step("last look done");
  }
  if (auto c = config.value().commit(); !c.ok()) {
    drop_moved();
    return err("write root_config.json failed: " + c.error());
  }
  // The switch on disk before the old root gives up anything.
  sync_folder(config.value().target().parent_path());
  mirror.done();
  made.kept = true;  // the root has changed
  step("switched");

  fs::path current = resolve_root_dir();
  // The folder is a root now: nothing in it is part of an unfinished copy.
  clear_staging(current);
  if (old_root) {
    if (same_place(current, *old_root)) {
      // BRIVOK_ROOT still selects the old root: its items stay in use.
      log_line("cleanup old " + path_text(*old_root) + ": still the root in use, kept");
    } else if (keep_old) {
      log_line("cleanup old " + path_text(*old_root) + ": " + *keep_old);
      if (!moved.empty()) kept.push_back(*keep_old);
    } else {
      for (auto& item : rec.retire) {
        std::string keep_why;
        for (const auto& m : moved)
          if (m.name == item.name && !m.not_copied.empty())
            keep_why = std::to_string(m.not_copied.size()) + " 个条目无法复制（" + first_few(m.not_copied) + "）";
        // Judged once out of every writer's reach under its removing name:
        // what was written into it after the last look stays.
        auto written_since = [&](const fs::path& at) -> std::optional<std::string> {
          for (const auto& m : moved) {
            if (m.name != item.name) continue;
            const auto c = changes_since_copy(at, m.seen, true);
            if (c.empty()) return std::nullopt;
            std::vector<std::string> shown;
            for (const auto& rel : c) shown.push_back(rel.empty() ? item.name : item.name + "/" + rel);
            return "迁移切换时原数据目录中此项仍有写入（" + first_few(shown) + "）";
          }
          return std::nullopt;
        };
        if (auto note = retire_old_item(*old_root, item, run, keep_why, written_since)) kept.push_back(*note);
      }
      sync_folder(*old_root);
      // What could not be taken away stays named: the record (and the mark
      // its settlement asks for) stays, decided, until it is gone.
      bool left = false;
      for (auto& item : rec.retire)
        if (old_item_remains(*old_root, item, run)) item.left = left = true;
      if (left && record_file) {
        rec.decided = "finish";
        if (auto w = write_move_record(def, rec); w.ok()) {
          record_file.reset();
          mark.path.reset();
        } else {
          log_line("migrate: cannot write " + path_text(*record_file) + ": " + w.error());
        }
      }
    }
  }
  // Done: the record goes last.
  if (record_file) drop_move_record(*record_file);

  RootDirInfo info;
  info.defaultRoot = path_text(def);
  info.currentRoot = path_text(current);
  if (set_case) info.customRoot = custom;
  info.kept = std::move(kept);
  return info;
}

}  // namespace

std::string typed_root_target(const std::string& typed) {
  std::string text = trim_unicode(typed);
  if (text == "~" || text.starts_with("~/")) text = home_folder().string() + text.substr(1);
  return clean_typed_path(fs::path(text)).string();
}

bool paths_equal(const fs::path& a, const fs::path& b) { return components(a.string()) == components(b.string()); }

bool same_place(const fs::path& a, const fs::path& b) {
  return paths_equal(a, b) || real_location(a) == real_location(b);
}

void set_move_step_hook(std::function<void(const std::string&)> hook) { step_hook() = std::move(hook); }

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  CopyReport rep;
  return copy_tree(src, dst, rep);
}

std::optional<std::uint64_t> free_space_bytes(const fs::path& folder) {
  struct statvfs sv {};
  if (::statvfs(folder.c_str(), &sv) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
}

double to_megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) * (1.0 / 1024) * (1.0 / 1024); }

std::optional<std::string> migrated_item_containing(const fs::path& source, const fs::path& target) {
  // As written, and once more where both really lead (a target reached
  // through a link into the root is inside it just the same).
  const fs::path pairs[2][2] = {{absolute_normal(source), absolute_normal(target)},
                                {real_location(source), real_location(target)}};
  for (const auto& pair : pairs) {
    auto t = components(pair[1].string());
    for (const char* name : kMigratedFolders)
      if (within(t, components((pair[0] / name).string()))) return std::string(name);
  }
  return std::nullopt;
}

void judge_preflight(MigratePreflight& p, const std::optional<std::string>& inside_item) {
  bool any_at_target = false;
  for (const auto& e : p.entries) any_at_target = any_at_target || e.existsAtTarget;
  bool room = p.targetFreeMb > 100 + 1.1 * p.sourceSizeMb;
  if (p.entries.empty()) {
    p.canMigrate = false;
    p.reason = "当前数据目录为空，无需迁移";
  } else if (inside_item) {
    p.canMigrate = false;
    p.reason = inside_item_text(*inside_item);
  } else if (room && any_at_target) {
    p.canMigrate = true;
    p.reason = "目标路径已存在部分数据，已有数据将被跳过";
  } else if (room) {
    p.canMigrate = true;
    p.reason = "可以迁移";
  } else {
    p.canMigrate = false;
    p.reason = "目标磁盘空间不足（需要 " + format_mb(1.1 * p.sourceSizeMb) + " MB，可用 " + format_mb(p.targetFreeMb) + " MB）";
  }
}

Result<MigratePreflight> preflight_migrate_root(const std::string& target_path) {
  const std::string trimmed = typed_root_target(target_path);
  fs::path target(trimmed);
  if (!target.is_absolute()) return err("请使用绝对路径");
  fs::path source = resolve_root_dir();
  MigratePreflight p;
  p.sourcePath = path_text(source);
  p.targetPath = trimmed;
  if (same_place(source, target)) {
    p.canMigrate = false;
    p.reason = "目标路径与当前路径相同";
    return p;
  }
  // What a killed move left at the target is cleared by the move, not kept.
  const auto leftovers = dead_move_leftovers(default_root_dir(), target);
  std::uint64_t total = 0;
  auto add = [&](const char* name, std::uint64_t size, bool is_dir) {
    MigrateEntry e;
    e.name = name;
    e.sizeMb = to_megabytes(size);
    e.existsAtTarget =
        has_metadata(target / name) && std::find(leftovers.begin(), leftovers.end(), name) == leftovers.end();
    e.isDir = is_dir;
    p.entries.push_back(std::move(e));
    total += size;
  };
  const RootOwnership owner = root_ownership(source);
  auto is_foreign = [&](const char* name) {
    return std::find(owner.foreign.begin(), owner.foreign.end(), name) != owner.foreign.end();
  };
  for (const char* name : kMigratedFolders)
    if (is_dir_followed(source / name) && !is_foreign(name)) add(name, compute_dir_size(source / name), true);
  for (const char* name : kMigratedFiles) {
    std::uint64_t size = 0;
    if (is_file_followed(source / name, &size) && !is_foreign(name)) add(name, size, false);
  }
  p.sourceSizeMb = to_megabytes(total);
  fs::path probe = target;
  if (!has_metadata(target)) {
    std::string t = trimmed;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    fs::path stripped(t);
    probe = stripped.has_parent_path() ? stripped.parent_path() : stripped;
  }
  p.targetFreeMb = to_megabytes(free_space_bytes(probe).value_or(0));
  judge_preflight(p, migrated_item_containing(source, target));
  if (auto why = root_target_refusal(target)) {
    p.canMigrate = false;
    p.reason = *why;
  } else {
    if (!staging_entries(target).empty()) p.reason += "；目标路径中有上次中断的迁移留下的不完整副本，迁移时将删除并重新复制";
    if (!leftovers.empty()) p.reason += "；目标路径中有上次中断的迁移留下的项目，迁移时将先清除，不会当作已有数据";
  }
  return p;
}

void settle_interrupted_moves() {
  const fs::path def = default_root_dir();
  if (!is_dir_followed(def)) return;
  auto lock = platform::FolderLock::acquire(def, std::chrono::seconds(10));
  if (!lock.ok()) {
    log_line("migrate: interrupted moves not settled: lock failed: " + lock.error());
    return;
  }
  for (const auto& note : settle_dead_moves(def)) log_line("migrate: " + note);
}

Result<RootDirInfo> set_custom_root_dir(const std::optional<std::string>& path, bool migrate,
                                        const std::function<Status()>& stop_backends,
                                        const RootBackendTest& is_root_backend) {
  auto& lock = root_config_lock();
  std::lock_guard guard(lock.mu);
  if (lock.poisoned) return err("lock failed: poisoned lock: another task failed inside");
  try {
    // A refused folder leaves everything as it was (the default root is not
    // even created); the judgement is made again under the locks.
    // The target as the user means it: "~" taken from the home folder, and
    // no "." or ".." left to make or store.
    const std::string custom = path ? typed_root_target(*path) : std::string();
    if (auto why = set_custom_root_refusal(custom, migrate)) return err(*why);
    // Made on the way and taken away again on failure: a failed call leaves
    // the home folder and the target as they were. The target is made (and
    // its path judged) first, so a target that cannot be one makes nothing.
    Made made;
    if (!custom.empty())
      if (auto p = prepare_target(fs::path(custom), made); !p.ok()) return err(p.error());
    // Another instance on the same data: one move at a time, and no state
    // write in the root being moved meanwhile.
    const fs::path def = default_root_dir();
    std::error_code ec;
    const bool def_there = make_folders(def, made.folders) == 0;
    std::optional<platform::FolderLock> def_lock, source_lock;
    if (def_there) {
      auto l = platform::FolderLock::acquire(def);
      if (!l.ok()) return err("lock failed: " + l.error());
      def_lock.emplace(std::move(l.value()));
    }
    const fs::path source = resolve_root_dir();
    if (migrate && !paths_equal(source, def) && is_dir_followed(source) &&
        !(fs::equivalent(source, def, ec) && !ec)) {
      auto l = platform::FolderLock::acquire(source);
      if (!l.ok()) return err("lock failed: " + l.error());
      source_lock.emplace(std::move(l.value()));
    }
    auto r = set_custom_root_locked(custom, migrate, made, stop_backends, is_root_backend);
    made.undo();  // unless the root changed; under the locks still
    return r;
  } catch (...) {
    lock.poisoned = true;
    throw;
  }
}

}  // namespace brivok
