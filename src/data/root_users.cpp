#include "data/root_users.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/path_check.hpp"
#include "core/text.hpp"
#include "platform/folder_users.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace fs = std::filesystem;

namespace {

// How many processes the text names one by one.
constexpr size_t kNamed = 5;
// How far up a process's parents are followed to find the backend that started it.
constexpr int kParentsFollowed = 32;

std::string held_text(const platform::FolderUser& u) {
  using Hold = platform::FolderUser::Hold;
  const char* how = u.hold == Hold::WorkingFolder ? "工作目录 " : u.hold == Hold::OpenFile ? "打开了 " : "映射了 ";
  return escape_control_characters(u.name) + " (PID=" + std::to_string(u.pid) + ")：" + how +
         escape_control_characters(u.path);
}

// Whether the process, or one of the processes above it, is a backend the move stops itself.
bool started_by_root_backend(std::uint32_t pid, const std::function<bool(std::uint32_t)>& is_root_backend) {
  for (int i = 0; i < kParentsFollowed && pid > 1; ++i) {
    if (is_root_backend(pid)) return true;
    auto parent = platform::process_parent(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

// The long jobs that run, by their id, and the moves that hold them off.
struct Jobs {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::pair<std::string, fs::path>> running;  // what, place
  int moves = 0;
};

Jobs& jobs() {
  static Jobs j;
  return j;
}

// Whether `inner` is `outer` or lies below it, where both really lead.
bool lies_in(const fs::path& inner, const fs::path& outer) {
  const fs::path in = real_location(inner), out = real_location(outer);
  auto i = in.begin();
  for (auto o = out.begin(); o != out.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == in.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> root_in_use_refusal(const fs::path& root,
                                               const std::function<bool(std::uint32_t)>& is_root_backend) {
  auto users = platform::processes_using_folder(root, platform::own_process_tree());
  if (is_root_backend)
    std::erase_if(users, [&](const platform::FolderUser& u) { return started_by_root_backend(u.pid, is_root_backend); });
  if (users.empty()) return std::nullopt;
  std::string list;
  for (size_t i = 0; i < users.size() && i < kNamed; ++i) list += (i ? "；" : "") + held_text(users[i]);
  if (users.size() > kNamed) list += "；等共 " + std::to_string(users.size()) + " 个进程";
  return "数据目录正被其他程序使用（" + list + "），已中止迁移，配置未更改。请关闭这些程序后重试。";
}

Result<RootJob> RootJob::begin(std::string what, fs::path place) {
  auto& j = jobs();
  std::lock_guard lk(j.mu);
  if (j.moves > 0) return err("数据目录正在迁移，无法执行 " + what + "，请在迁移完成后重试。");
  const std::uint64_t id = j.next_id++;
  j.running.emplace(id, std::make_pair(std::move(what), std::move(place)));
  return RootJob(id);
}

RootJob::~RootJob() {
  if (id_ == 0) return;
  auto& j = jobs();
  std::lock_guard lk(j.mu);
  j.running.erase(id_);
}

Result<RootJobsHeld> RootJobsHeld::hold(const fs::path& source, const fs::path& target) {
  auto& j = jobs();
  std::lock_guard lk(j.mu);
  std::string list;
  for (const auto& [id, job] : j.running)
    if (lies_in(job.second, source) || lies_in(job.second, target))
      list += (list.empty() ? "" : "；") + job.first + "：" + platform::shown_path(job.second);
  if (!list.empty())
    return err("数据目录中有正在进行的任务（" + list + "），已中止迁移，配置未更改。请等待任务完成后重试。");
  ++j.moves;
  RootJobsHeld held;
  held.held_ = true;
  return Result<RootJobsHeld>(std::move(held));
}

RootJobsHeld::~RootJobsHeld() {
  if (!held_) return;
  auto& j = jobs();
  std::lock_guard lk(j.mu);
  --j.moves;
}

}  // namespace brivok
