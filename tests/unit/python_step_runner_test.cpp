/*
 * Runs short /bin/sh scripts through run_logged_steps and checks what reaches the chunk callback
 * and the log text. Each run first delivers a header chunk built from the label, then the child's
 * stdout and stderr as they arrive. The log gets the header without its leading newline, the same
 * output, and two closing newlines once the child has exited. The tests cover exit codes,
 * per-stream order, a UTF-8 character split across reads, a background grandchild that keeps the
 * pipe open, and a program that cannot start.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "py_fixture.hpp"
#include "python/step_runner.hpp"

namespace brivok::python {
namespace {

// Holds one run. The code starts as an error, so a run that never assigns it shows up, and chunks
// keeps every callback argument in arrival order.
struct StepRun {
  Result<int> code = err("not run");
  std::string log;
  std::vector<std::string> chunks;
  // Skips chunk 0, the label header, so the result holds only the child's output.
  std::string joined() const {
    std::string s;
    for (size_t i = 1; i < chunks.size(); ++i) s += chunks[i];
    return s;
  }
};

// The label defaults to "step", and the log check in BothStreamsAndExitCodeAreDelivered relies on
// that default.
StepRun run_sh(const std::string& script, const std::string& label = "step") {
  StepRun r;
  ChildCommand cmd{"/bin/sh", {"-c", script}, cleared_environment()};
  r.code = run_logged_steps(cmd, label, r.log, [&](const std::string& c) { r.chunks.push_back(c); });
  return r;
}

TEST(StepRunner, SilentChildGivesHeaderOnly) {
  auto r = run_sh("exit 0", "pip install");
  ASSERT_TRUE(r.code.ok());
  EXPECT_EQ(*r.code, 0);
  EXPECT_EQ(r.chunks, std::vector<std::string>{"\n=== pip install ===\n"});
  // With a silent child the log is the header without its leading newline, no output, then the two
  // newlines written after exit.
  EXPECT_EQ(r.log, "=== pip install ===\n\n\n");
}

TEST(StepRunner, BothStreamsAndExitCodeAreDelivered) {
  auto r = run_sh("echo out-1; echo err-1 >&2; sleep 0.2; echo out-2; echo err-2 >&2; exit 1");
  ASSERT_TRUE(r.code.ok());
  EXPECT_EQ(*r.code, 1);
  std::string all = r.joined();
  for (const char* s : {"out-1\n", "err-1\n", "out-2\n", "err-2\n"}) EXPECT_NE(all.find(s), std::string::npos) << s;
  // Per-stream order is kept, and the log holds exactly what the callback saw.
  EXPECT_LT(all.find("out-1"), all.find("out-2"));
  EXPECT_LT(all.find("err-1"), all.find("err-2"));
  EXPECT_EQ(r.log, "=== step ===\n" + all + "\n\n");
}

TEST(StepRunner, CharacterSplitBetweenReadsBecomesReplacementInBoth) {
  // 4095 ASCII bytes and the first byte of "é" fill one 4096-byte read; the
  // second byte arrives later and starts the next chunk.
  auto r = run_sh("printf '%4095s\\303' ''; sleep 0.3; printf '\\251tail'");
  ASSERT_TRUE(r.code.ok());
  // Three chunks arrive: the header, then the full first read with its dangling lead byte turned
  // into U+FFFD, then the second read, whose lone continuation byte also becomes U+FFFD.
  ASSERT_EQ(r.chunks.size(), 3u) << ::testing::PrintToString(r.chunks);
  EXPECT_EQ(r.chunks[1], std::string(4095, ' ') + "\xEF\xBF\xBD");
  EXPECT_EQ(r.chunks[2], "\xEF\xBF\xBDtail");
}

TEST(StepRunner, GrandchildHoldingThePipeDoesNotHangTheStep) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_sh("echo started; sleep 30 & exit 0");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.code.ok());
  EXPECT_EQ(*r.code, 0);
  EXPECT_NE(r.joined().find("started\n"), std::string::npos);
  // The background `sleep 30` inherits the pipe, so waiting for end of file would take 30 seconds;
  // the step must return within the drain grace plus a 3-second margin.
  EXPECT_LT(took, kPipeDrainGrace + std::chrono::seconds(3));
}

TEST(StepRunner, ProgramThatCannotStart) {
  StepRun r;
  ChildCommand cmd{"/nonexistent/python", {"-m", "pip"}, cleared_environment()};
  r.code = run_logged_steps(cmd, "pip install", r.log, [&](const std::string& c) { r.chunks.push_back(c); });
  ASSERT_FALSE(r.code.ok());
  EXPECT_EQ(r.code.error().rfind("pip install failed to start: ", 0), 0u) << r.code.error();
  EXPECT_EQ(r.chunks, std::vector<std::string>{"\n=== pip install ===\n"});
  // When the program cannot start, the header still reaches both the callback and the log, but the
  // closing newlines are not written.
  EXPECT_EQ(r.log, "=== pip install ===\n");
}

}  // namespace
}  // namespace brivok::python
