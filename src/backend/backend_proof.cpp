/*
 * Ties a pid to a data root by facts the system reports of the process, read through /proc and the
 * platform's process queries. runs_from_root tries the working folder, then the executable link,
 * then an absolute first argument. root_named_by_environment reads BRIVOK_ROOT, and serving asks
 * both of these before it trusts the claimed port. judge_backend first drops pids that are gone,
 * that may not be stopped, or that are no server. Every path is compared as text after
 * folder_text, and within demands a '/' boundary.
 */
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

// Drops the trailing slashes that lexically_normal keeps, so "/data/root/" becomes "/data/root"; a
// lone "/" stays as it is.
std::string folder_text(const fs::path& p) {
  std::string t = p.lexically_normal().string();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

// `p` is `dir` or lies below it.
bool within(const std::string& p, const std::string& dir) {
  if (p == dir) return true;
  // Every absolute path lies below "/", while the general test below would demand a second '/'.
  if (dir == "/") return !p.empty() && p.front() == '/';
  // The '/' after the prefix keeps "/data/rootx" out of "/data/root", while "/data/root/x" is in.
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

std::string without_deleted(std::string p) {
  const std::string mark = " (deleted)";
  // The system appends " (deleted)" to the link of a file unlinked since it was opened; the suffix
  // is cut so the path still compares.
  if (p.size() > mark.size() && p.compare(p.size() - mark.size(), mark.size(), mark) == 0) p.resize(p.size() - mark.size());
  return p;
}

std::optional<std::string> exe_path(std::uint32_t pid) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // Any read error, such as a process that is gone, gives no path, and this fact is skipped.
  if (ec) return std::nullopt;
  return without_deleted(target.string());
}

}  // namespace

bool may_stop_pid(std::uint32_t pid) {
  return pid != 1 && pid != static_cast<std::uint32_t>(::getpid()) && is_pid_alive(pid);
}

bool runs_from_root(std::uint32_t pid, const fs::path& root) {
  const std::string real_root = folder_text(real_location(root));
  // A root whose real location is empty or not absolute proves nothing, so every check answers
  // false.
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
  // Take "/r/venv/bin/python" with /r a link into the real root: the folder resolves into the
  // root, while the interpreter's own link is left unfollowed.
  return within(folder_text(real_location(named.parent_path()) / named.filename()), real_root);
}

RootNamed root_named_by_environment(std::uint32_t pid, const fs::path& root) {
  auto named = platform::process_environ_value(pid, "BRIVOK_ROOT");
  // Empty is unset: the default root serves.
  if (!named || named->empty()) return RootNamed::None;
  fs::path place = *named;
  if (place.is_relative()) {
    auto cwd = platform::process_cwd(pid);
    if (!cwd) return RootNamed::None;
    // A relative BRIVOK_ROOT is taken from the process's working folder; without that folder it
    // names nothing.
    place = fs::path(without_deleted(*cwd)) / place;
  }
  return folder_text(real_location(place)) == folder_text(real_location(root)) ? RootNamed::This : RootNamed::Another;
}

namespace {

// Whether the claimed start time fits the process: unknown on either side,
// or within 5 s of its start.
bool start_fits(std::uint32_t pid, std::uint64_t started_at) {
  if (started_at == 0) return true;
  auto start = platform::process_start_time(pid);
  if (!start) return true;
  // The difference is taken as larger minus smaller, so the unsigned values never wrap. A claim of
  // 1000 with a start of 1004 fits; a start of 1006 does not.
  return (*start > started_at ? *start - started_at : started_at - *start) <= 5;
}

enum class Serves { Yes, No, OtherRoot };

Serves serving(std::uint32_t pid, const fs::path& root, const BackendClaim& claim) {
  if (runs_from_root(pid, root)) return Serves::Yes;
  // The root it was started for decides before a port any root may use.
  if (const RootNamed named = root_named_by_environment(pid, root); named != RootNamed::None)
    return named == RootNamed::This ? Serves::Yes : Serves::OtherRoot;
  if (claim.port && start_fits(pid, claim.started_at) && platform::process_listens_on(pid, *claim.port))
    return Serves::Yes;
  return Serves::No;
}

}  // namespace

bool serves_root(std::uint32_t pid, const fs::path& root, const BackendClaim& claim) {
  return serving(pid, root, claim) == Serves::Yes;
}

BackendVerdict judge_backend(std::uint32_t pid, const fs::path& root, const BackendClaim& claim) {
  if (pid == 0 || !platform::process_exists(pid)) return BackendVerdict::Gone;
  // The pid's identity is judged before any root fact, so a pid the program may not stop is Other
  // even when it serves the root.
  if (!may_stop_pid(pid) || !is_server_process(pid)) return BackendVerdict::Other;
  const Serves serves = serving(pid, root, claim);
  if (serves == Serves::Yes) return BackendVerdict::Backend;
  return serves == Serves::OtherRoot ? BackendVerdict::Other : BackendVerdict::Unproven;
}

bool is_backend_of_root(std::uint32_t pid, const fs::path& root, const BackendClaim& claim) {
  return judge_backend(pid, root, claim) == BackendVerdict::Backend;
}

}  // namespace brivok
