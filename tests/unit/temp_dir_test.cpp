// The temporary folders of a test killed at its time limit (SIGKILL: none of
// its own clean-up runs) go when the next test process makes one; those of a
// test that still runs stay, and a test that ends removes its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;

// Run as child test processes by the test below.
TEST(DISABLED_TempDirChild, MakesAFolderAndIsKilled) {
  test::TempDir dir;
  test::write_text(dir.path() / "data", std::string(4096, 'x'));
  std::cout << "folder:" << dir.path().string() << std::endl;
  ::raise(SIGKILL);
}
TEST(DISABLED_TempDirChild, MakesAFolderAndWaitsForTheEndOfItsInput) {
  test::TempDir dir;
  std::cout << "folder:" << dir.path().string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}
TEST(DISABLED_TempDirChild, MakesAFolder) {
  test::TempDir dir;
  std::cout << "folder:" << dir.path().string() << std::endl;
}

// A child test process with `tmp` as its temporary folder; its standard
// input and output are the given descriptors.
pid_t start_child(const std::string& test, const fs::path& tmp, int in, int out) {
  platform::SpawnOptions o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=DISABLED_TempDirChild." + test};
  auto env = platform::environment_map();
  env["TMPDIR"] = tmp.string();
  o.env = env;
  o.stdin_fd = in;
  o.stdout_fd = out;
  o.stderr_fd = 2;
  auto pid = platform::spawn(o);
  EXPECT_TRUE(pid.ok()) << pid.error();
  return pid.ok() ? *pid : -1;
}

// The folder a child named, read from `fd` up to that line; empty when the
// child ended without naming one.
fs::path named_folder(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1) {
    out += c;
    const auto at = out.find("folder:");
    if (c == '\n' && at != std::string::npos) return out.substr(at + 7, out.size() - at - 8);
  }
  ADD_FAILURE() << "the child named no folder: " << out;
  return {};
}

struct Child {
  pid_t pid = -1;
  fs::path folder;
  int input = -1;   // the write end of its standard input
  int output = -1;  // the read end of its standard output
  // Closes its input, reads its output to the end and answers its wait status.
  int end() {
    ::close(input);
    char buf[4096];
    while (::read(output, buf, sizeof buf) > 0) {
    }
    ::close(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

// Starts a child test process and waits until it names its folder.
Child start(const std::string& test, const fs::path& tmp) {
  int out[2], in[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Child child;
  child.pid = start_child(test, tmp, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  child.input = in[1];
  child.output = out[0];
  child.folder = named_folder(out[0]);
  return child;
}

TEST(TempDir, AKilledTestsFoldersGoWhenTheNextTestStarts) {
  test::TempDir tmp;  // the children's temporary folder
  Child killed = start("MakesAFolderAndIsKilled", tmp.path());
  const int killed_status = killed.end();
  ASSERT_TRUE(WIFSIGNALED(killed_status) && WTERMSIG(killed_status) == SIGKILL) << killed_status;
  ASSERT_TRUE(fs::exists(killed.folder / "data"));

  Child running = start("MakesAFolderAndWaitsForTheEndOfItsInput", tmp.path());
  ASSERT_TRUE(fs::is_directory(running.folder));
  Child next = start("MakesAFolder", tmp.path());
  EXPECT_EQ(next.end(), 0);
  EXPECT_FALSE(fs::exists(killed.folder)) << "the killed test's folder stayed";
  EXPECT_TRUE(fs::is_directory(running.folder)) << "the folder of a test that runs was removed";

  EXPECT_EQ(running.end(), 0);
  // Nothing of the three is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace brivok
