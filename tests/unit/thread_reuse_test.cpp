// start_thread: a finished thread takes the next job instead of a new thread
// being made; jobs that wait for each other still each get a thread; a job
// that throws is reported and does not take its thread away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/crash_hook.hpp"

namespace brivok {
namespace {

using namespace std::chrono_literals;

int live_threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string own_name() {
  std::ifstream f("/proc/thread-self/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// Runs `n` jobs that each note their thread and name, and waits for all of them.
struct Jobs {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::set<pid_t> tids;
  std::vector<std::string> names;

  void run(int n, const char* name, bool all_at_once = false) {
    int started = 0;
    const int goal = done + n;
    for (int i = 0; i < n; ++i) {
      start_thread(name, [this, &started, n, all_at_once] {
        std::unique_lock lk(mu);
        tids.insert(gettid());
        names.push_back(own_name());
        ++started;
        cv.notify_all();
        // Jobs that wait for each other: each needs a thread of its own.
        if (all_at_once) cv.wait_for(lk, 10s, [&] { return started == n; });
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return done == goal; })) << done << " of " << goal << " jobs ran";
  }
};

void wait_for_spares(int at_least) {
  for (int i = 0; i < 2000 && spare_thread_count() < at_least; ++i) std::this_thread::sleep_for(1ms);
}

TEST(ThreadReuse, SequentialJobsReuseOneThreadAndCarryTheirNames) {
  Jobs first;
  first.run(1, "first job");
  wait_for_spares(1);
  const int before = live_threads();
  Jobs later;
  for (int i = 0; i < 20; ++i) {
    later.run(1, "later job");
    wait_for_spares(1);
  }
  EXPECT_EQ(live_threads(), before) << "a job made a new thread although one was waiting";
  EXPECT_EQ(later.tids.size(), 1u);
  for (const auto& n : later.names) EXPECT_EQ(n, "later job");
  EXPECT_EQ(first.names.at(0), "first job");
}

TEST(ThreadReuse, JobsThatWaitForEachOtherEachGetAThread) {
  const int before = live_threads();
  Jobs j;
  j.run(12, "together", true);
  EXPECT_EQ(j.tids.size(), 12u);
  // At most four finished threads stay; the others end.
  for (int i = 0; i < 2000 && live_threads() > before + 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_LE(spare_thread_count(), 4);
  EXPECT_LE(live_threads(), before + 4);
}

TEST(ThreadReuse, AThrowingJobIsReportedAndItsThreadServesTheNextJob) {
  std::mutex mu;
  std::vector<std::string> reports;
  set_crash_reporter([&](const std::string& m) {
    std::lock_guard lk(mu);
    reports.push_back(m);
  });
  Jobs warm;
  warm.run(1, "warm");
  wait_for_spares(1);
  const int spares = spare_thread_count();
  const int before = live_threads();
  start_thread("thrower", [] { throw std::runtime_error("job failed"); });
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(mu);
      if (!reports.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  wait_for_spares(spares);
  Jobs after;
  after.run(1, "after");
  set_crash_reporter(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "job failed");
  EXPECT_EQ(live_threads(), before);
}

}  // namespace
}  // namespace brivok
