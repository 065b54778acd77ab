/*
 * Keeps two process-wide reporter slots and routes reports through them: report_fatal uses the
 * fatal slot or falls back to report_unrecoverable, which uses the crash slot or prints to
 * standard error. start_thread runs work on a named detached thread and sends any escaping
 * exception to report_unrecoverable.
 */
#include "core/crash_hook.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace brivok {

namespace {
CrashReporter& crash_reporter() {
  static CrashReporter* fn = new CrashReporter();  // never destroyed: used from detached threads
  return *fn;
}
CrashReporter& fatal_reporter() {
  static CrashReporter* fn = new CrashReporter();
  return *fn;
}
}  // namespace

void set_crash_reporter(CrashReporter fn) { crash_reporter() = std::move(fn); }
void set_fatal_reporter(CrashReporter fn) { fatal_reporter() = std::move(fn); }

void report_fatal(const std::string& message) {
  // An empty std::function counts as no reporter.
  if (auto& fn = fatal_reporter()) fn(message);
  else report_unrecoverable(message);
}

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

void start_thread(const char* name, std::function<void()> fn) {
  // The `name` pointer is captured, not the text, so the text must still exist when the new thread
  // starts; string literals do.
  std::thread([name, fn = std::move(fn)]() mutable {
    char shown[16] = {};
    // Linux thread names hold 15 bytes plus the NUL, so the name is cut there instead of
    // pthread_setname_np refusing it.
    std::strncpy(shown, name, sizeof shown - 1);
    pthread_setname_np(pthread_self(), shown);
    try {
      fn();
    } catch (...) {
      // Catching here keeps the exception from reaching std::terminate; only this thread ends.
      report_unrecoverable(exception_text(std::current_exception()));
    }
  }).detach();
}

}  // namespace brivok
