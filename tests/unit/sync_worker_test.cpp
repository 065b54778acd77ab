// Synchronous commands run on one worker thread of their own: one at a time,
// in arrival order, and the caller (the window's main loop) never waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"

namespace brivok {
namespace {

struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran, answered;
  std::vector<std::thread::id> threads;
  bool release = false;
};

class LogResponder : public Responder {
 public:
  LogResponder(Log& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  void resolve(std::string) override { note(); }
  void reject(json) override { note(); }

 private:
  void note() {
    std::lock_guard lk(log_.mu);
    log_.answered.push_back(tag_);
    log_.cv.notify_all();
  }
  Log& log_;
  std::string tag_;
};

// Swaps a command's adapter for the test and puts the original back.
class AdapterSwap {
 public:
  AdapterSwap(const char* name, SyncAdapter fn) : name_(name), saved_(*find_binding(name)) { bind_sync(name, std::move(fn)); }
  ~AdapterSwap() { bind_sync(name_, saved_.sync); }

 private:
  const char* name_;
  Binding saved_;
};

TEST(SyncWorker, CallsRunInOrderOffTheCallersThreadWithoutBlockingIt) {
  Log log;
  AdapterSwap swap("set_tray_backend_status", [&](const Args& a, const Context&) {
    std::unique_lock lk(log.mu);
    log.ran.push_back(a.text("status"));
    log.threads.push_back(std::this_thread::get_id());
    log.cv.notify_all();
    log.cv.wait(lk, [&] { return log.release; });  // the first call holds the worker
    return Reply::null();
  });
  const std::vector<std::string> tags = {"a", "b", "c", "d", "e"};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& t : tags)
    ASSERT_TRUE(invoke_handler(Call{"set_tray_backend_status", json{{"status", t}},
                                    std::make_shared<LogResponder>(log, t), nullptr}));
  // Every call was handed over while the first one is still blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    std::unique_lock lk(log.mu);
    ASSERT_TRUE(log.cv.wait_for(lk, std::chrono::seconds(10), [&] { return log.ran.size() == 1; }));
    EXPECT_TRUE(log.answered.empty());
    log.release = true;
    log.cv.notify_all();
    ASSERT_TRUE(log.cv.wait_for(lk, std::chrono::seconds(10), [&] { return log.answered.size() == tags.size(); }));
  }
  EXPECT_EQ(log.ran, tags);
  EXPECT_EQ(log.answered, tags);
  for (auto id : log.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, log.threads.front());
  }
}

TEST(SyncWorker, ABodyThatThrowsEndsOnlyItsCall) {
  Log log;
  AdapterSwap swap("set_tray_backend_status", [&](const Args& a, const Context&) -> Reply {
    if (a.text("status") == "boom") throw std::runtime_error("boom");
    return Reply::null();
  });
  set_crash_reporter([](const std::string&) {});
  for (const char* t : {"boom", "after"})
    ASSERT_TRUE(invoke_handler(Call{"set_tray_backend_status", json{{"status", t}},
                                    std::make_shared<LogResponder>(log, t), nullptr}));
  std::unique_lock lk(log.mu);
  EXPECT_TRUE(log.cv.wait_for(lk, std::chrono::seconds(10), [&] { return !log.answered.empty(); }));
  EXPECT_EQ(log.answered, std::vector<std::string>{"after"});
  set_crash_reporter(nullptr);
}

}  // namespace
}  // namespace brivok
