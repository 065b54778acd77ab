// Synchronous commands run on one worker thread of their own: one at a time,
// in arrival order, and the caller (the window's main loop) never waits.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::vector<std::string> ran, answered, errors;
  std::vector<std::thread::id> threads;
  bool release = false;
};

class LogResponder : public Responder {
 public:
  LogResponder(Log& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  void resolve(std::string) override { note(); }
  void reject(json v) override {
    {
      std::lock_guard lk(log_.mu);
      log_.errors.push_back(tag_ + ": " + (v.is_string() ? v.get<std::string>() : v.dump()));
    }
    note();
  }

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

// A body that throws (anything but an argument error) is reported to the
// crash handler and its call is still answered, with an error; the next call
// runs. Synchronous and asynchronous (task) commands alike.
TEST(SyncWorker, ABodyThatThrowsIsReportedAndAnswered) {
  Log log;
  std::vector<std::string> reported;
  std::mutex rep_mu;
  set_crash_reporter([&](const std::string& m) {
    std::lock_guard lk(rep_mu);
    reported.push_back(m);
  });
  AdapterSwap swap("set_tray_backend_status", [&](const Args& a, const Context&) -> Reply {
    if (a.text("status") == "boom") throw std::runtime_error("boom");
    if (a.text("status") == "int") throw 7;
    return Reply::null();
  });
  const Binding saved_task = *find_binding("read_file_base64");
  bind_task("read_file_base64", [](const Args&, const Context&) -> Reply { throw std::logic_error("task boom"); });
  for (const char* t : {"boom", "int", "after"})
    ASSERT_TRUE(invoke_handler(Call{"set_tray_backend_status", json{{"status", t}},
                                    std::make_shared<LogResponder>(log, t), nullptr}));
  ASSERT_TRUE(invoke_handler(Call{"read_file_base64", json{{"path", "/x"}},
                                  std::make_shared<LogResponder>(log, "task"), nullptr}));
  {
    std::unique_lock lk(log.mu);
    EXPECT_TRUE(log.cv.wait_for(lk, std::chrono::seconds(10), [&] { return log.answered.size() == 4; }));
    std::vector<std::string> sync_order;
    for (const auto& a : log.answered)
      if (a != "task") sync_order.push_back(a);
    EXPECT_EQ(sync_order, (std::vector<std::string>{"boom", "int", "after"}));
    std::sort(log.errors.begin(), log.errors.end());
    EXPECT_EQ(log.errors, (std::vector<std::string>{"boom: 命令执行失败（set_tray_backend_status）: boom",
                                                    "int: 命令执行失败（set_tray_backend_status）: unknown exception",
                                                    "task: 命令执行失败（read_file_base64）: task boom"}));
  }
  bind_task("read_file_base64", saved_task.task);
  set_crash_reporter(nullptr);
  std::lock_guard lk(rep_mu);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"boom", "task boom", "unknown exception"}));
}

}  // namespace
}  // namespace brivok
