#include "data/relocation.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "data/helpers.hpp"
#include "data/paths.hpp"
#include "core/text.hpp"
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

// Copies the tree and counts what did not arrive (files that failed, entries
// that could not be read), so that an incomplete copy is never taken for a
// full one.
Status copy_tree(const fs::path& src, const fs::path& dst, std::size_t& missed) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return err("create dir " + path_text(dst) + ": " + error_text(ec));
  fs::directory_iterator it(src, ec);
  if (ec) return err("read dir " + path_text(src) + ": " + error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ++missed;
      break;
    }
    const fs::path& entry = it->path();
    fs::path target = dst / entry.filename();
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) {
      ++missed;
      continue;
    }
    if (fs::is_symlink(st)) {
      // The link itself, never what it points to: no cycles, nothing from
      // outside the tree. A virtual environment's interpreter is such a link.
      std::error_code lec;
      fs::copy_symlink(entry, target, lec);
      if (lec) {
        log_line("copy file " + path_text(entry) + " -> " + path_text(target) + ": " + error_text(lec));
        ++missed;
      }
      continue;
    }
    if (fs::is_directory(st)) {
      auto r = copy_tree(entry, target, missed);
      if (!r.ok()) return r;
      continue;
    }
    std::error_code cec;
    bool copied = fs::is_regular_file(st) && fs::copy_file(entry, target, cec);
    if (!copied) {
      if (!cec) cec = std::make_error_code(std::errc::not_supported);
      log_line("copy file " + path_text(entry) + " -> " + path_text(target) + ": " + error_text(cec));
      ++missed;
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

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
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

// Marker in the target root, present while an item is being copied: an item
// found with its marker is a partial copy from an interrupted migration.
fs::path partial_marker(const fs::path& target, const std::string& name) {
  return target / (".brivok-migrating-" + name);
}

bool is_partial_copy(const fs::path& target, const std::string& name) {
  return name_taken(partial_marker(target, name));
}

// Sets the marker before an item's copy starts; false when it cannot be made.
bool mark_partial(const fs::path& target, const std::string& name) {
  return platform::atomic_write_file(partial_marker(target, name), name).ok();
}

void unmark_partial(const fs::path& target, const std::string& name) {
  ::unlink(partial_marker(target, name).c_str());
}

// Removes the partial copy an interrupted migration left of an item.
bool drop_partial_copy(const fs::path& target, const std::string& name) {
  if (!is_partial_copy(target, name)) return true;
  std::error_code ec;
  fs::remove_all(target / name, ec);
  if (ec) {
    log_line("migrate " + name + ": cannot remove the partial copy: " + error_text(ec));
    return false;
  }
  log_line("migrate " + name + ": copying again after an interrupted migration");
  return true;
}

struct Copied {
  std::vector<std::string> folders;  // copied in full
  std::vector<std::string> files;
};

Result<RootDirInfo> set_custom_root_locked(const std::optional<std::string>& path, bool migrate) {
  std::string custom = path ? trim_unicode(*path) : std::string();
  bool set_case = !custom.empty();
  fs::path target = set_case ? fs::path(custom) : default_root_dir();

  if (set_case) {
    if (!target.is_absolute()) return err("请使用绝对路径（如 D:\\MyData\\.brivok 或 /data/brivok）");
    if (has_metadata(target) && !is_dir_followed(target)) return err("指定的路径已存在但不是目录");
  }
  // A target inside one of the items to be moved would receive a copy of
  // itself and then be removed with the old items: refuse it before anything
  // is created.
  if (migrate) {
    fs::path source = resolve_root_dir();
    if (!paths_equal(source, target))
      if (auto item = migrated_item_containing(source, target)) return err(inside_item_text(*item));
  }
  if (set_case) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return err("无法创建目标目录: " + error_text(ec));
    fs::path probe = target / ".brivok_write_test";
    // Not atomic on purpose: this is the test of a plain write.
    FILE* f = std::fopen(probe.c_str(), "wb");
    if (!f) return err("目标目录无写入权限: " + platform::errno_text(errno));
    bool wrote = std::fwrite("test", 1, 4, f) == 4;
    int werr = errno;
    if (std::fclose(f) != 0 && wrote) {
      wrote = false;
      werr = errno;
    }
    if (!wrote) {
      ::unlink(probe.c_str());
      return err("目标目录无写入权限: " + platform::errno_text(werr));
    }
    ::unlink(probe.c_str());
  }

  std::optional<fs::path> old_root;
  Copied copied;
  if (migrate) {
    fs::path source = resolve_root_dir();
    if (!paths_equal(source, target) && has_metadata(source)) {
      if (!has_metadata(target)) {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) return err("无法创建目标目录: " + error_text(ec));
      }
      std::vector<std::string> errors;
      for (const char* name : kMigratedFolders) {
        fs::path from = source / name;
        fs::path to = target / name;
        if (!is_dir_followed(from)) continue;
        const bool critical = std::string(name) == "workspaces";
        if (!drop_partial_copy(target, name)) {
          if (critical) return err(std::string("关键目录 ") + name + " 复制失败，已中止迁移，配置未更改。错误: partial copy remains");
          errors.push_back(std::string(name) + ": partial copy remains");
          continue;
        }
        if (name_taken(to)) continue;
        if (!mark_partial(target, name)) {
          if (critical) return err(std::string("关键目录 ") + name + " 复制失败，已中止迁移，配置未更改。错误: cannot mark the copy");
          errors.push_back(std::string(name) + ": cannot mark the copy");
          continue;
        }
        std::size_t missed = 0;
        auto r = copy_tree(from, to, missed);
        if (r.ok()) unmark_partial(target, name);
        if (!r.ok()) {
          std::string text = std::string(name) + ": " + r.error();
          log_line("migrate dir " + text);
          if (critical) {
            std::error_code ec;
            fs::remove_all(to, ec);
            if (!ec) unmark_partial(target, name);
            return err(std::string("关键目录 ") + name + " 复制失败，已中止迁移，配置未更改。错误: " + r.error());
          }
          errors.push_back(text);
          continue;
        }
        if (missed == 0) copied.folders.push_back(name);
        else log_line(std::string("kept old ") + name + ": " + std::to_string(missed) + " entries not copied");
      }
      for (const char* name : kMigratedFiles) {
        fs::path from = source / name;
        fs::path to = target / name;
        if (!is_file_followed(from)) continue;
        if (is_partial_copy(target, name)) {
          ::unlink(to.c_str());
          log_line(std::string("migrate ") + name + ": copying again after an interrupted migration");
        }
        if (name_taken(to)) {
          unmark_partial(target, name);
          continue;
        }
        std::error_code ec;
        if (mark_partial(target, name)) {
          fs::copy_file(from, to, ec);
          if (!ec) unmark_partial(target, name);
        } else {
          ec = std::make_error_code(std::errc::io_error);
        }
        if (ec) {
          errors.push_back(std::string(name) + ": " + error_text(ec));
          log_line(std::string("migrate file ") + name + ": " + error_text(ec));
          continue;
        }
        copied.files.push_back(name);
      }
      if (!errors.empty())
        log_line("migration completed with " + std::to_string(errors.size()) + " non-critical errors");
      if (!is_dir_followed(target))
        return err("迁移完成后目标目录不可访问，未更改配置。请检查磁盘连接后重试。");
      old_root = source;
    }
  }

  fs::path def = default_root_dir();
  std::error_code ec;
  fs::create_directories(def, ec);
  if (ec) return err("create default root dir failed: " + error_text(ec));
  RootConfig cfg;
  if (set_case) cfg.custom_root = custom;
  std::string text;
  try {
    text = to_pretty(json(cfg));
  } catch (const std::exception& e) {
    return err(std::string("serialize root config failed: ") + e.what());
  }
  if (auto w = platform::atomic_write_file(def / "root_config.json", text); !w.ok())
    return err("write root_config.json failed: " + w.error());
  if (set_case) {
    if (auto w = platform::atomic_write_file(def / "custom_root.txt", custom); !w.ok())
      return err("write custom_root.txt failed: " + w.error());
  } else {
    fs::remove(def / "custom_root.txt", ec);
  }

  fs::path current = resolve_root_dir();
  if (old_root) {
    if (paths_equal(current, *old_root)) {
      // BRIVOK_ROOT still selects the old root: its items stay in use.
      log_line("cleanup old " + path_text(*old_root) + ": still the root in use, kept");
    } else {
      for (const auto& name : copied.folders) {
        fs::path p = *old_root / name;
        std::error_code rec;
        fs::remove_all(p, rec);
        if (rec) log_line("cleanup old " + path_text(p) + ": " + error_text(rec));
      }
      for (const auto& name : copied.files) {
        std::error_code rec;
        fs::remove(*old_root / name, rec);
      }
    }
  }

  RootDirInfo info;
  info.defaultRoot = path_text(def);
  info.currentRoot = path_text(current);
  if (set_case) info.customRoot = custom;
  return info;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) { return components(a.string()) == components(b.string()); }

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::size_t missed = 0;
  return copy_tree(src, dst, missed);
}

std::optional<std::uint64_t> free_space_bytes(const fs::path& folder) {
  struct statvfs sv {};
  if (::statvfs(folder.c_str(), &sv) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
}

double to_megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) * (1.0 / 1024) * (1.0 / 1024); }

std::optional<std::string> migrated_item_containing(const fs::path& source, const fs::path& target) {
  // Lexically, and once more with links resolved (a target reached through a
  // link into the root is inside it just the same).
  const fs::path pairs[2][2] = {{absolute_normal(source), absolute_normal(target)},
                                {canonical_or_self(absolute_normal(source)), canonical_or_self(absolute_normal(target))}};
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
  std::string trimmed = trim_unicode(target_path);
  fs::path target(trimmed);
  if (!target.is_absolute()) return err("请使用绝对路径");
  fs::path source = resolve_root_dir();
  MigratePreflight p;
  p.sourcePath = path_text(source);
  p.targetPath = trimmed;
  if (paths_equal(source, target)) {
    p.canMigrate = false;
    p.reason = "目标路径与当前路径相同";
    return p;
  }
  std::uint64_t total = 0;
  std::vector<std::string> p_partial;
  auto add = [&](const char* name, std::uint64_t size, bool is_dir) {
    MigrateEntry e;
    e.name = name;
    e.sizeMb = to_megabytes(size);
    // A partial copy of an interrupted migration is copied again, not kept.
    if (is_partial_copy(target, name)) p_partial.push_back(name);
    e.existsAtTarget = has_metadata(target / name) && !is_partial_copy(target, name);
    e.isDir = is_dir;
    p.entries.push_back(std::move(e));
    total += size;
  };
  for (const char* name : kMigratedFolders)
    if (is_dir_followed(source / name)) add(name, compute_dir_size(source / name), true);
  for (const char* name : kMigratedFiles) {
    std::uint64_t size = 0;
    if (is_file_followed(source / name, &size)) add(name, size, false);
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
  if (!p_partial.empty()) {
    std::string names;
    for (const auto& n : p_partial) names += (names.empty() ? "" : ", ") + n;
    p.reason += "；目标路径中有上次中断的迁移留下的不完整副本，将重新复制: " + names;
  }
  return p;
}

Result<RootDirInfo> set_custom_root_dir(const std::optional<std::string>& path, bool migrate) {
  auto& lock = root_config_lock();
  std::lock_guard guard(lock.mu);
  if (lock.poisoned) return err("lock failed: poisoned lock: another task failed inside");
  try {
    return set_custom_root_locked(path, migrate);
  } catch (...) {
    lock.poisoned = true;
    throw;
  }
}

}  // namespace brivok
