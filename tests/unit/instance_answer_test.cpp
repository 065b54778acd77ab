// The running instance answers second launches from a thread of its own,
// whatever its main thread is busy with.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::LaunchMessage> messages;

  bool wait_for(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::minutes(2), [&] { return messages.size() >= n; });
  }
};

TEST(SingleInstance, LaunchesAreAnsweredWhileTheMainThreadIsBusy) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  auto first = platform::SingleInstance::acquire("test.app", dir.path(), {"/", {}});
  ASSERT_EQ(first.role(), platform::SingleInstance::Role::Primary);
  const std::string answer = platform::encode_instance_answer(4321, ":7", "");
  Received got;
  ASSERT_TRUE(first.answer_launches(answer, [&got](const platform::LaunchMessage& m) {
    std::lock_guard lk(got.mu);
    got.messages.push_back(m);
    got.cv.notify_all();
  }));
  EXPECT_EQ(first.listen_fd(), -1) << "the thread owns the socket";

  // This thread, the first instance's main thread, takes no launch itself.
  const struct {
    const char* cwd;
    std::vector<std::string> args;
  } launches[] = {{"/work", {"--background"}}, {"/other", {}}};
  for (size_t i = 0; i < std::size(launches); ++i) {
    auto later = platform::SingleInstance::acquire("test.app", dir.path(), {launches[i].cwd, launches[i].args});
    EXPECT_EQ(later.role(), platform::SingleInstance::Role::Handed) << launches[i].cwd;
    EXPECT_EQ(later.answer(), answer) << launches[i].cwd;
    ASSERT_TRUE(got.wait_for(i + 1)) << launches[i].cwd;
    std::lock_guard lk(got.mu);
    EXPECT_EQ(got.messages[i].cwd, launches[i].cwd);
    EXPECT_EQ(got.messages[i].args, launches[i].args);
  }

  // Released, it leaves no socket file, and the next launch is the running instance.
  const fs::path socket = first.socket_path();
  first.release();
  EXPECT_FALSE(fs::exists(socket));
  auto next = platform::SingleInstance::acquire("test.app", dir.path(), {"/", {}});
  EXPECT_EQ(next.role(), platform::SingleInstance::Role::Primary);
  EXPECT_GE(next.listen_fd(), 0);
}

}  // namespace
}  // namespace brivok
