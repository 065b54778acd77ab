/*
 * Provides helpers for data-root move tests. populate_move_root writes a default root.
 * MoveStepHook installs a step callback through set_move_step_hook for its own lifetime.
 * move_steps records every step name of one full move made inside a temporary home.
 * OtherProcessCall spawns either the command driver or a shell script as a child.
 * until_done_or_waiting_on polls until that child exits or has the root open, which has_open finds
 * by walking /proc descriptor links and child lists, and reaped stores the wait status so finish
 * and the destructor reap the child once.
 */
#include "move_test_util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

#include "backend/processes.hpp"
#include "backend_test_util.hpp"
#include "data/relocation.hpp"

extern char** environ;

namespace brivok::test {

namespace {

// INVOKE is set only while the ScopedEnv lives, but posix_spawn hands environ to the child at call
// time, so the script still sees it. Descriptor 1 is opened on /dev/null, which discards the
// script's output.
pid_t start_script(const std::string& script) {
  ScopedEnv tool("INVOKE", (fs::path(BRIVOK_BINARY_DIR) / "tests/tools/invoke").string());
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

void populate_move_root(const fs::path& root, std::uint16_t port) {
  write_text(root / "workspaces" / "w1" / ".env", "API_PORT=" + std::to_string(port) + "\n");
  write_text(root / "workspaces" / "w1" / "data" / "notes.txt", "abc");
  write_text(root / "logs" / "frontend.log", "line\n");
  write_text(root / "state.json", kMoveState);
}

MoveStepHook::MoveStepHook(std::function<void(const std::string&)> f) { set_move_step_hook(std::move(f)); }
MoveStepHook::~MoveStepHook() { set_move_step_hook({}); }

std::vector<std::string> move_steps(const std::function<void(const fs::path& root)>& populate) {
  TempHome h;
  populate(h.def);
  std::vector<std::string> steps;
  MoveStepHook hook([&](const std::string& s) { steps.push_back(s); });
  // The hook pushes each step name as the real move runs, so the vector holds them in the order
  // the move reported them.
  auto moved = set_custom_root_dir((h.tmp / "target").string(), true, stop_backends_of_root);
  EXPECT_TRUE(moved.ok()) << moved.error();
  return steps;
}

int times_open(pid_t pid, const fs::path& dir) {
  const fs::path want = fs::canonical(dir);
  int n = 0;
  std::error_code ec;
  // If the process is gone or its fd folder is unreadable, ec is set and the loop ends, giving 0.
  // Each link is compared with the canonical dir, so a descriptor on a file inside dir does not
  // count.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    if (fs::read_symlink(it->path(), rec) == want) ++n;
  }
  return n;
}

bool has_open(pid_t pid, const fs::path& dir) {
  if (times_open(pid, dir) > 0) return true;
  const std::string proc = "/proc/" + std::to_string(pid);
  // The recursion covers descendants, such as the driver that a `sh -c` script starts, since the
  // shell itself may hold nothing open.
  std::istringstream children(read_text(proc + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; children >> child;)
    if (has_open(child, dir)) return true;
  return false;
}

OtherProcessCall::OtherProcessCall(const std::string& name, const json& args) : pid_(start_invoke(name, args)) {}
OtherProcessCall::OtherProcessCall(const std::string& script) : pid_(start_script(script)) {}

void OtherProcessCall::until_done_or_waiting_on(const fs::path& root) {
  ASSERT_TRUE(wait_until(kStateWaitSecs, [&] { return reaped(false) || has_open(pid_, root); }))
      << "the other process neither finished nor waits";
}

int OtherProcessCall::finish() {
  reaped(true);
  return status_;
}

bool OtherProcessCall::reaped(bool block) {
  // This is true once reaped, and also when pid_ is not positive, so finish on a never-started
  // call does not block.
  if (done_ || pid_ <= 0) return true;
  // With WNOHANG, waitpid answers 0 while the child runs, so this returns false and status_ keeps
  // -1.
  if (::waitpid(pid_, &status_, block ? 0 : WNOHANG) != pid_) return false;
  done_ = true;
  return true;
}

}  // namespace brivok::test
