// Unrecoverable errors caught at thread and task boundaries go to one hook.
// The program installs the full handler (stderr, crash.log, message box);
// until then the default prints "PANIC: {}" to standard error.
//
// report_unrecoverable: the process goes on (a command body, a task, a
// worker thread); the report never waits for the user. report_fatal: the
// process ends right after (an error on the main thread); the report may
// wait until its message box is dismissed.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace brivok {

using CrashReporter = std::function<void(const std::string& message)>;
void set_crash_reporter(CrashReporter fn);
void report_unrecoverable(const std::string& message);
// Without a fatal reporter, report_fatal goes to the crash reporter.
void set_fatal_reporter(CrashReporter fn);
void report_fatal(const std::string& message);

// The message of a caught exception ("unknown exception" for non-std ones).
std::string exception_text(std::exception_ptr p);

// Starts a detached thread named `name` (at most 15 bytes shown by the
// system); an exception escaping `fn` goes to report_unrecoverable and ends
// only that thread.
void start_thread(const char* name, std::function<void()> fn);

}  // namespace brivok
