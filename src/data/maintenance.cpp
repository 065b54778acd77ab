/*
 * Removes items the program made in the data root, for a factory reset or a cleanup of an old
 * environment, and reports the environment check. Reset and cleanup take lock_state_file and act
 * on the root the lock names. They ask root_ownership which names belong to the program and list
 * the others as left in place. Removal goes through force_remove_dir, which retries once after
 * adding owner permissions. check_environment takes no lock and only reads: folder contents, the
 * app state, the pid files in run and the total size.
 */
#include "data/maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "data/helpers.hpp"
#include "data/relocation.hpp"
#include "data/root_guard.hpp"
#include "data/state.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace brivok {

namespace {

bool path_exists(const fs::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

// Adds owner rwx to every folder below `dir` (folders first, so that a folder
// without permissions can be entered) and owner write to files.
void add_write_permission(const fs::path& dir) {
  std::error_code ec;
  // owner_all is added to the folder before its listing, so a folder without read or execute
  // permission can still be entered. nofollow keeps a link from passing the change on.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    auto st = it->symlink_status(ec2);
    if (ec2) continue;
    // symlink_status is used, so links to folders are never entered and links get no permission
    // change. Errors are ignored, and a folder that cannot be listed ends its part of the walk.
    if (fs::is_directory(st)) add_write_permission(it->path());
    else if (!fs::is_symlink(st))
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec2);
  }
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// True when the folder exists, can be listed and lists a first item.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  // A folder that is missing or cannot be listed answers false, the same as an empty one.
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

Status force_remove_dir(const fs::path& path) {
  if (!path_exists(path)) return ok_status();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return ok_status();
  add_write_permission(path);
  ec.clear();
  fs::remove_all(path, ec);
  // An error still counts as success when the path has gone anyway.
  if (!ec || !path_exists(path)) return ok_status();
  return err("无法删除目录: " + platform::shown_path(path));
}

namespace {

std::string reset_refusal_text(const fs::path& root, const std::string& why) {
  return "出厂重置未执行：数据目录 " + platform::shown_path(root) + " " + why + "，无法分辨其中哪些文件属于本程序";
}

}  // namespace

std::optional<std::string> factory_reset_refusal() {
  // resolve_root_dir is read without the lock, so factory_reset checks ownership again on the root
  // it locks.
  const fs::path root = resolve_root_dir();
  if (auto why = root_ownership(root).unknown) return reset_refusal_text(root, *why);
  return std::nullopt;
}

Result<std::string> factory_reset(std::size_t stopped) {
  // The root's lock, as every writer of the root takes it: a reset asked for
  // during a move waits and resets the root in use.
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err(root_lock.error());
  const fs::path root = root_lock->root;
  // Only what the program made is removed (see root_ownership).
  const RootOwnership owner = root_ownership(root);
  if (owner.unknown) return err(reset_refusal_text(root, *owner.unknown));
  auto is_foreign = [&](const std::string& name) { return !owner.owns(name); };
  std::vector<std::string> cleaned, failed, left;
  // A name that is missing is skipped, so it appears neither as cleaned nor as failed. A failure
  // does not stop the loop.
  for (const char* name : {"workspaces", "venv", "runtime", "run", "logs", "modules", "bin", "data"}) {
    if (!path_exists(root / name)) continue;
    if (is_foreign(name)) {
      left.emplace_back(name);
      continue;
    }
    if (auto st = force_remove_dir(root / name); st.ok()) cleaned.emplace_back(name);
    else failed.push_back(std::string(name) + ": " + st.error());
  }
  for (const char* name : {"state.json", "cli.json"}) {
    if (!path_exists(root / name)) continue;
    if (is_foreign(name)) {
      left.emplace_back(name);
      continue;
    }
    std::error_code ec;
    if (fs::remove(root / name, ec) && !ec) cleaned.emplace_back(name);
    else failed.push_back(std::string(name) + ": " + platform::error_text(ec));
  }
  // When anything failed, the error lists the failures and what was cleaned; the stopped count and
  // the list of items left out are dropped.
  if (!failed.empty()) {
    std::string tail = cleaned.empty() ? "" : " (已清理: " + join(cleaned, ", ") + ")";
    return err("部分重置失败: " + join(failed, "; ") + tail);
  }
  std::string out = cleaned.empty() ? "无需清理（已是初始状态）" : "已清理: " + join(cleaned, ", ");
  // For example, cleaned {venv, logs} with stopped 2 gives the cleaned list joined by ", "
  // followed by the count of stopped processes.
  if (stopped > 0) out += " (已停止 " + std::to_string(stopped) + " 个进程)";
  if (!left.empty()) out += " (未删除不属于本程序的: " + join(left, ", ") + ")";
  return out;
}

Result<std::string> cleanup_old_environment(bool clean_venv, bool clean_runtime) {
  auto root_lock = lock_state_file();  // as for factory_reset
  if (!root_lock.ok()) return err(root_lock.error());
  const fs::path root = root_lock->root;
  // Only what the program made is removed (see root_ownership).
  const RootOwnership owner = root_ownership(root);
  // Refused only when an item asked for exists. With nothing to remove, unknown ownership still
  // gives the "nothing to clean" answer.
  if (owner.unknown && ((clean_venv && path_exists(root / "venv")) || (clean_runtime && path_exists(root / "runtime"))))
    return err("清理未执行：数据目录 " + platform::shown_path(root) + " " + *owner.unknown +
               "，无法分辨其中哪些文件属于本程序");
  std::vector<std::string> cleaned, notes, left;
  if (clean_venv && path_exists(root / "venv") && !owner.owns("venv")) {
    left.emplace_back("venv");
  } else if (clean_venv && path_exists(root / "venv")) {
    std::error_code ec;
    bool has_module = false;
    // Any subfolder of modules adds the reinstall note; is_directory follows links.
    fs::directory_iterator it(root / "modules", ec), end;
    for (; !ec && it != end && !has_module; it.increment(ec)) {
      std::error_code ec2;
      has_module = it->is_directory(ec2) && !ec2;
    }
    if (has_module) notes.emplace_back("注意: 清理 venv 后已安装的外置模块（vector-memory 等）可能需要重新安装");
    // A failure here returns at once, so runtime is not tried; removals already done stay done.
    if (auto st = force_remove_dir(root / "venv"); !st.ok()) return err("清理 venv 失败: " + st.error());
    cleaned.emplace_back("venv");
  }
  if (clean_runtime && path_exists(root / "runtime") && !owner.owns("runtime")) {
    left.emplace_back("runtime");
  } else if (clean_runtime && path_exists(root / "runtime")) {
    if (auto st = force_remove_dir(root / "runtime"); !st.ok()) return err("清理 runtime 失败: " + st.error());
    cleaned.emplace_back("runtime");
  }
  std::string out = cleaned.empty() ? std::string("无需清理") : "已清理: " + join(cleaned, ", ");
  if (!notes.empty()) out += " (" + join(notes, "; ") + ")";
  if (!left.empty()) out += " (未删除不属于本程序的: " + join(left, ", ") + ")";
  return out;
}

EnvironmentCheck check_environment() {
  const fs::path root = resolve_root_dir();
  EnvironmentCheck c;
  c.brivokRoot = platform::path_text(root);
  c.hasOldVenv = has_entries(root / "venv");
  c.hasOldRuntime = has_entries(root / "runtime");
  c.hasOldWorkspaces = has_entries(root / "workspaces");
  c.oldVersion = read_app_state().lastInstalledVersion;
  c.currentVersion = BRIVOK_VERSION;

  std::error_code ec;
  fs::directory_iterator it(root / "run", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".pid") continue;
    const std::string stem = p.stem().string();
    std::string label = "unknown";
    // The label is the text after "brivok-" only when the stem is valid UTF-8 as it stands. For
    // example, "brivok-ws1.pid" gives "ws1"; any other stem gives "unknown".
    if (sanitize_utf8(stem) == stem && stem.starts_with("brivok-")) label = stem.substr(7);
    auto text = platform::read_file(p);
    if (!text.ok()) continue;
    auto rec = read_pid_file_data(text.value());
    // Unreadable files, unparsable records and pid 0 are skipped. Only live processes are listed.
    if (!rec.ok() || rec.value().pid == 0) continue;
    if (platform::process_exists(rec.value().pid))
      c.runningProcesses.push_back("PID " + std::to_string(rec.value().pid) + " (workspace: " + label + ")");
  }
  // Bytes are turned into whole MiB, rounded down: 3500000 bytes gives 3.
  c.diskUsageMb = compute_dir_size(root) / 1048576;
  if (!c.runningProcesses.empty())
    c.conflicts.push_back("检测到 " + std::to_string(c.runningProcesses.size()) + " 个正在运行的 Brivok 进程");
  return c;
}

}  // namespace brivok
