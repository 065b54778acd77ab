#include "backend/backend_proof.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "backend/recognition.hpp"
#include "backend/run_files.hpp"
#include "core/path_check.hpp"
#include "platform/process.hpp"

namespace brivok {

namespace fs = std::filesystem;

namespace {

std::string folder_text(const fs::path& p) {
  std::string t = p.lexically_normal().string();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

// `p` is `dir` or lies below it.
bool within(const std::string& p, const std::string& dir) {
  if (p == dir) return true;
  if (dir == "/") return !p.empty() && p.front() == '/';
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

std::string without_deleted(std::string p) {
  const std::string mark = " (deleted)";
  if (p.size() > mark.size() && p.compare(p.size() - mark.size(), mark.size(), mark) == 0) p.resize(p.size() - mark.size());
  return p;
}

std::optional<std::string> exe_path(std::uint32_t pid) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return without_deleted(target.string());
}

}  // namespace

bool may_stop_pid(std::uint32_t pid) {
  return pid != 1 && pid != static_cast<std::uint32_t>(::getpid()) && is_pid_alive(pid);
}

bool runs_from_root(std::uint32_t pid, const fs::path& root) {
  const std::string real_root = folder_text(real_location(root));
  if (real_root.empty() || real_root.front() != '/') return false;
  if (auto cwd = platform::process_cwd(pid); cwd && within(without_deleted(*cwd), real_root)) return true;
  if (auto exe = exe_path(pid); exe && within(*exe, real_root)) return true;
  auto argv = platform::process_argv(pid);
  if (!argv || argv->empty() || argv->front().empty() || argv->front().front() != '/') return false;
  // As named, against the root as given and as it really leads; and with
  // its folder where that really leads (the root reached through a link).
  const fs::path named = fs::path(argv->front()).lexically_normal();
  std::error_code ec;
  const fs::path given = fs::absolute(root, ec);
  if (within(folder_text(named), real_root) || (!ec && within(folder_text(named), folder_text(given)))) return true;
  return within(folder_text(real_location(named.parent_path()) / named.filename()), real_root);
}

bool is_backend_of_root(std::uint32_t pid, const fs::path& root) {
  return may_stop_pid(pid) && is_server_process(pid) && runs_from_root(pid, root);
}

}  // namespace brivok
