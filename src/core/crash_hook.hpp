// Unrecoverable errors caught at thread and task boundaries go to one hook.
// The program installs the full handler (stderr, crash.log, message box);
// until then the default prints "PANIC: {}" to standard error.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace brivok {

using CrashReporter = std::function<void(const std::string& message)>;
void set_crash_reporter(CrashReporter fn);
void report_unrecoverable(const std::string& message);

// The message of a caught exception ("unknown exception" for non-std ones).
std::string exception_text(std::exception_ptr p);

// Runs `fn` on a detached thread of its own named `name` (at most 15 bytes
// shown by the system): a thread that finished an earlier `fn` and waits for
// work, else a new one. An exception escaping `fn` goes to
// report_unrecoverable and ends only that job.
void start_thread(const char* name, std::function<void()> fn);

// Threads waiting for a start_thread job (at most 4).
int spare_thread_count();

}  // namespace brivok
