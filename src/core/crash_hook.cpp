#include "core/crash_hook.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brivok {

namespace {
CrashReporter& crash_reporter() {
  static CrashReporter* fn = new CrashReporter();  // never destroyed: used from detached threads
  return *fn;
}
}  // namespace

void set_crash_reporter(CrashReporter fn) { crash_reporter() = std::move(fn); }

void report_unrecoverable(const std::string& message) {
  auto& fn = crash_reporter();
  if (fn) {
    fn(message);
  } else {
    std::fprintf(stderr, "PANIC: %s\n", message.c_str());
    std::fflush(stderr);
  }
}

std::string exception_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

// Finished threads wait for the next start_thread instead of exiting, so a
// command or request does not pay for a new thread and its stack each time.
// Up to kSpare threads wait, without a time-out (an idle program is not woken).
struct ThreadReuse {
  static constexpr int kSpare = 4;
  struct Job {
    const char* name;
    std::function<void()> fn;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  int waiting = 0;  // threads waiting for a job; each queued job has one of them
};

ThreadReuse& reuse() {
  static ThreadReuse* r = new ThreadReuse();  // never destroyed: detached threads wait on it
  return *r;
}

void run_job(ThreadReuse::Job& job) {
  char shown[16] = {};
  std::strncpy(shown, job.name, sizeof shown - 1);
  pthread_setname_np(pthread_self(), shown);
  try {
    job.fn();
  } catch (...) {
    report_unrecoverable(exception_text(std::current_exception()));
  }
  job.fn = nullptr;  // what the job held goes now, not when the next one comes
}

void worker(ThreadReuse::Job job) {
  auto& r = reuse();
  for (;;) {
    run_job(job);
    pthread_setname_np(pthread_self(), "spare thread");
    std::unique_lock lk(r.mu);
    if (r.waiting >= ThreadReuse::kSpare) return;
    ++r.waiting;
    r.cv.wait(lk, [&] { return !r.jobs.empty(); });
    --r.waiting;
    job = std::move(r.jobs.front());
    r.jobs.pop_front();
  }
}

}  // namespace

int spare_thread_count() {
  auto& r = reuse();
  std::lock_guard lk(r.mu);
  return r.waiting - static_cast<int>(r.jobs.size());
}

void start_thread(const char* name, std::function<void()> fn) {
  auto& r = reuse();
  {
    std::lock_guard lk(r.mu);
    if (r.waiting > static_cast<int>(r.jobs.size())) {
      r.jobs.push_back({name, std::move(fn)});
      r.cv.notify_one();
      return;
    }
  }
  std::thread(worker, ThreadReuse::Job{name, std::move(fn)}).detach();
}

}  // namespace brivok
