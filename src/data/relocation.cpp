#include "data/relocation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/path_check.hpp"
#include "data/helpers.hpp"
#include "data/move_record.hpp"
#include "data/paths.hpp"
#include "data/root_guard.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/folder_lock.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

using platform::error_text;
using platform::path_text;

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

// What a copy left behind in the source, and whether the target ran out of
// space. Entries the target cannot hold as they are (FIFOs, sockets,
// devices) or that cannot be read are left behind; a failure to write the
// target ends the copy with an error.
struct CopyReport {
  std::vector<std::string> not_copied;  // "<path>: <why>"
  bool no_space = false;
  std::vector<char> buf = std::vector<char>(256 * 1024);
};

std::string kind_text(mode_t m) {
  if (S_ISFIFO(m)) return "FIFO";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "device";
  return "special file";
}

void left_behind(CopyReport& rep, const fs::path& from, const fs::path& to, const std::string& why) {
  log_line("copy file " + path_text(from) + " -> " + path_text(to) + ": " + why);
  rep.not_copied.push_back(path_text(from) + ": " + why);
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
// `follow`, a link at `from` is read through (its content is copied).
Status copy_regular(const fs::path& from, const fs::path& to, CopyReport& rep, bool follow = false) {
  Fd in{::open(from.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (in.fd < 0) {
    left_behind(rep, from, to, platform::errno_text(errno));
    return ok_status();
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    left_behind(rep, from, to, platform::errno_text(errno));
    return ok_status();
  }
  if (!S_ISREG(st.st_mode)) {
    left_behind(rep, from, to, kind_text(st.st_mode));
    return ok_status();
  }
  const std::string what = "copy file " + path_text(from) + " -> " + path_text(to);
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return target_failed(rep, what, errno);
  for (;;) {
    ssize_t n = ::read(in.fd, rep.buf.data(), rep.buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::unlink(to.c_str());
      left_behind(rep, from, to, platform::errno_text(e));
      return ok_status();
    }
    if (n == 0) break;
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
  return ok_status();
}

// Copies the tree. Links are copied as links, never followed: no cycles,
// nothing from outside the tree (a virtual environment's interpreter is such
// a link).
Status copy_tree(const fs::path& src, const fs::path& dst, CopyReport& rep) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return target_failed(rep, "create dir " + path_text(dst), ec.value());
  fs::directory_iterator it(src, ec);
  if (ec) return err("read dir " + path_text(src) + ": " + error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      left_behind(rep, src, dst, error_text(ec));
      break;
    }
    const fs::path& entry = it->path();
    fs::path target = dst / entry.filename();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      left_behind(rep, entry, target, platform::errno_text(errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::copy_symlink(entry, target, lec);
      if (lec) return target_failed(rep, "copy file " + path_text(entry) + " -> " + path_text(target), lec.value());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto r = copy_tree(entry, target, rep);
      if (!r.ok()) return r;
      continue;
    }
    if (auto r = copy_regular(entry, target, rep); !r.ok()) return r;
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
};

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

Result<RootDirInfo> set_custom_root_locked(const std::string& custom, bool migrate, Made& made) {
  bool set_case = !custom.empty();
  fs::path target = set_case ? fs::path(custom) : default_root_dir();

  if (auto why = set_custom_root_refusal(custom, migrate)) return err(*why);
  // What a move killed part way left is settled before anything is judged
  // or copied (the caller holds the default root's lock): nothing of it is
  // taken for data, and what stays is named.
  const fs::path def = default_root_dir();
  std::vector<std::string> kept = settle_dead_moves(def);  // what the answer names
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
    // What the folder held before it became a root stays where it is.
    const RootOwnership owner = root_ownership(source);
    auto is_foreign = [&](const char* name) {
      return std::find(owner.foreign.begin(), owner.foreign.end(), name) != owner.foreign.end();
    };
    // Where the program cannot tell its items from the user's, copies are
    // made but nothing of the old root is removed.
    if (owner.unknown) keep_old = "原数据目录 " + path_text(source) + " " + *owner.unknown + "，已复制的项目仍保留在原处";
    for (const char* name : kMigratedFolders) {
      fs::path from = source / name;
      if (!is_dir_followed(from) || is_foreign(name)) continue;
      if (name_taken(target / name)) {
        skip_existing(name);
        continue;
      }
      const bool critical = std::string(name) == "workspaces";
      Staged s{name, target / staging_name(name, run), {}};
      CopyReport rep;
      auto r = copy_tree(from, s.staging, rep);
      if (!r.ok()) {
        std::error_code rec;
        fs::remove_all(s.staging, rec);
        std::string text = std::string(name) + ": " + r.error();
        log_line("migrate dir " + text);
        if (critical || rep.no_space) {
          drop_staged();
          if (critical) return err(std::string("关键目录 ") + name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error());
          return err(std::string("目标磁盘空间不足，") + name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error());
        }
        errors.push_back(text);
        kept.push_back(std::string(name) + ": 复制失败，原数据保留在 " + path_text(from) + "（" + r.error() + "）");
        continue;
      }
      s.not_copied = std::move(rep.not_copied);
      staged.push_back(std::move(s));
    }
    for (const char* name : kMigratedFiles) {
      fs::path from = source / name;
      if (!is_file_followed(from) || is_foreign(name)) continue;
      if (name_taken(target / name)) {
        skip_existing(name);
        continue;
      }
      // Without its state file the new root would list no workspace.
      const bool critical = std::string(name) == "state.json";
      Staged s{name, target / staging_name(name, run), {}};
      CopyReport rep;
      // Links followed, as the check above: the content is copied.
      auto r = copy_regular(from, s.staging, rep, true);
      if (r.ok() && !rep.not_copied.empty()) r = err(rep.not_copied.front());
      if (!r.ok()) {
        ::unlink(s.staging.c_str());
        log_line(std::string("migrate file ") + name + ": " + r.error());
        if (critical || rep.no_space) {
          drop_staged();
          if (critical) return err(std::string("关键文件 ") + name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error());
          return err(std::string("目标磁盘空间不足，") + name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error());
        }
        errors.push_back(std::string(name) + ": " + r.error());
        kept.push_back(std::string(name) + ": 复制失败，原文件保留在 " + path_text(from) + "（" + r.error() + "）");
        continue;
      }
      staged.push_back(std::move(s));
    }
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
    // Every item complete: each takes its name.
    for (auto& s : staged) {
      if (int e = rename_no_replace(s.staging, target / s.name); e != 0) {
        drop_moved();
        return err("迁移失败，已中止迁移，配置未更改。错误: " + s.name + ": " + platform::errno_text(e));
      }
      moved.push_back(s);
    }
    // The names on disk before the root changes.
    sync_folder(target);
  }
  if (auto c = config.value().commit(); !c.ok()) {
    drop_moved();
    return err("write root_config.json failed: " + c.error());
  }
  // The switch on disk before the old root gives up anything.
  sync_folder(config.value().target().parent_path());
  mirror.done();
  made.kept = true;  // the root has changed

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
      for (const auto& item : rec.retire) {
        std::string keep_why;
        for (const auto& m : moved)
          if (m.name == item.name && !m.not_copied.empty())
            keep_why = std::to_string(m.not_copied.size()) + " 个条目无法复制（" + first_few(m.not_copied) + "）";
        if (auto note = retire_old_item(*old_root, item, run, keep_why)) kept.push_back(*note);
      }
      sync_folder(*old_root);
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

Result<RootDirInfo> set_custom_root_dir(const std::optional<std::string>& path, bool migrate) {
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
    auto r = set_custom_root_locked(custom, migrate, made);
    made.undo();  // unless the root changed; under the locks still
    return r;
  } catch (...) {
    lock.poisoned = true;
    throw;
  }
}

}  // namespace brivok
