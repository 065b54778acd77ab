// Whether others still work inside a data root that is about to move, and
// the program's own long jobs that write into a root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace brivok {

// Why a move of `root` may not go on: processes other than this program and
// the children it started (its own, whose files the move takes care of) have
// their working folder in the root, or a file in it open or mapped. What
// they hold would be removed from under them or changed behind their back.
// With `is_root_backend`, the processes it holds (the root's own backends,
// which the move stops itself) and the processes they started do not count.
// The text names each (name, pid and what it holds, as "busy" answers do)
// and what to do. None while nobody else works there.
std::optional<std::string> root_in_use_refusal(const std::filesystem::path& root,
                                               const std::function<bool(std::uint32_t pid)>& is_root_backend = {});

// A long job of this program that writes into a folder (a virtual
// environment made, pip run in one): while it runs, no move of a data root
// that holds the folder starts, and while a move runs, no such job starts.
class RootJob {
 public:
  // Registers the job `what` (as the texts name it) writing into `place`.
  // Refused while a move of a data root runs:
  // "数据目录正在迁移，无法执行 {what}，请在迁移完成后重试。"
  static Result<RootJob> begin(std::string what, std::filesystem::path place);
  RootJob(RootJob&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  RootJob& operator=(RootJob&&) = delete;
  ~RootJob();

 private:
  explicit RootJob(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// A move's hold on the long jobs, from its first look until it ends: none
// starts meanwhile.
class RootJobsHeld {
 public:
  // Refused, naming each, while jobs write into `source` or `target` (where
  // they really lead): "数据目录中有正在进行的任务（{what}：{place}；…），已中止迁移，
  // 配置未更改。请等待任务完成后重试。"
  static Result<RootJobsHeld> hold(const std::filesystem::path& source, const std::filesystem::path& target);
  RootJobsHeld(RootJobsHeld&& o) noexcept : held_(o.held_) { o.held_ = false; }
  RootJobsHeld& operator=(RootJobsHeld&&) = delete;
  ~RootJobsHeld();

 private:
  RootJobsHeld() = default;
  bool held_ = false;
};

}  // namespace brivok
