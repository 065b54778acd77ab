// Helpers of the data-root move tests: the move's step hook for one scope,
// the steps of a whole move, and a command run in another process that the
// move may keep waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace brivok::test {

// The state.json of a root with the one workspace w1.
inline constexpr const char* kMoveState =
    R"({"configVersion":2,"currentWorkspaceId":"w1","workspaces":[{"id":"w1","name":"W"}]})";

// A root with the workspace w1 (its backend on `port`), a file of its data,
// a log and state.json.
void populate_move_root(const fs::path& root, std::uint16_t port);

// The move's step hook for one scope.
struct MoveStepHook {
  explicit MoveStepHook(std::function<void(const std::string&)> f);
  ~MoveStepHook();
  MoveStepHook(const MoveStepHook&) = delete;
  MoveStepHook& operator=(const MoveStepHook&) = delete;
};

// The steps of a whole move of a default root that `populate` fills, in order.
std::vector<std::string> move_steps(const std::function<void(const fs::path& root)>& populate);

// Whether the process or one of its children has `dir` open (as a lock
// waiter holds the folder it waits for).
bool has_open(pid_t pid, const fs::path& dir);
// How many descriptors of the process itself are open on `dir`.
int times_open(pid_t pid, const fs::path& dir);

// A command of the page run in another process: the command driver with one
// command, or, with a script, the commands the shell runs through the driver
// ($INVOKE). Its output is discarded.
class OtherProcessCall {
 public:
  OtherProcessCall(const std::string& name, const json& args);
  explicit OtherProcessCall(const std::string& script);
  ~OtherProcessCall() { finish(); }
  OtherProcessCall(const OtherProcessCall&) = delete;
  OtherProcessCall& operator=(const OtherProcessCall&) = delete;
  // Until the call is done, or waits with `root` open (for its lock).
  void until_done_or_waiting_on(const fs::path& root);
  // Its exit status once it ended (0: the command answered ok).
  int finish();

 private:
  bool reaped(bool block);
  pid_t pid_;
  int status_ = -1;
  bool done_ = false;
};

}  // namespace brivok::test
