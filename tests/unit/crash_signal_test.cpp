// A crash on a thread other than the main one: its crash.log record says
// which signal, which thread, and names the frames of that thread's stack.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "data/crash_log.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using test::TempRoot;

// Kept out of line and followed by work of their own, so each is a frame;
// the compiler cannot see the null pointer or the zero.
volatile int g_sink = 0;
int* volatile g_null = nullptr;
volatile int g_zero = 0;

__attribute__((noinline)) void write_through_null() {
  *g_null = 1;
  g_sink = g_sink + 1;
}

__attribute__((noinline)) void divide_by_zero() {
  g_sink = 7 / g_zero;
  g_sink = g_sink + 1;
}

__attribute__((noinline)) void abort_here() { std::abort(); }

struct Case {
  const char* what;
  void (*crash)();
  int signal;
  const char* text;    // the message's first line
  const char* frame;   // the crashing function, as the record names it
};

__attribute__((noinline)) void worker_body(const Case* c) {
  c->crash();
  g_sink = g_sink + 1;
}

// The case's crash in a child process, on a thread named "crash-worker";
// the child's status.
int crash_in_child(const Case& c) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
    record_fatal_signals({});
    std::thread worker([&c] {
      pthread_setname_np(pthread_self(), "crash-worker");
      worker_body(&c);
    });
    worker.join();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(CrashSignal, RecordNamesTheFramesOfTheCrashedThread) {
  const Case cases[] = {
      {"a write through a null pointer", write_through_null, SIGSEGV, "PANIC: fatal signal 11 (Segmentation fault)",
       "write_through_null("},
      {"an integer division by zero", divide_by_zero, SIGFPE, "PANIC: fatal signal 8 (Floating point exception)",
       "divide_by_zero("},
      {"abort()", abort_here, SIGABRT, "PANIC: fatal signal 6 (Aborted)", "abort_here("},
  };
  for (const auto& c : cases) {
    TempRoot root;
    const int status = crash_in_child(c);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.what;
    const std::string log = test::read_text(root.root() / "logs" / "crash.log");
    const auto body = log.find('\n') + 1;
    EXPECT_EQ(log.compare(body, std::string(c.text).size(), c.text), 0) << c.what << ":\n" << log;
    // The thread: its id (not the process's) and its name.
    EXPECT_NE(log.find(" (crash-worker)"), std::string::npos) << c.what << ":\n" << log;
    // Its frames, innermost first: the crashing function, then the thread's
    // body that called it.
    const auto frame = log.find(c.frame);
    const auto caller = log.find("worker_body(");
    EXPECT_NE(frame, std::string::npos) << c.what << ":\n" << log;
    EXPECT_NE(caller, std::string::npos) << c.what << ":\n" << log;
    EXPECT_LT(frame, caller) << c.what << ":\n" << log;
    // A crash where it happened starts the list; abort() has frames of its own first.
    if (c.signal != SIGABRT) {
      EXPECT_LT(log.find("\n#0 "), frame) << c.what << ":\n" << log;
      EXPECT_LT(frame, log.find("\n#1 ")) << c.what << ":\n" << log;
    }
    EXPECT_EQ(log.substr(log.size() - 5), "\n---\n") << c.what;
  }
}

}  // namespace
}  // namespace brivok
