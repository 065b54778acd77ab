// The process-wide handler of unrecoverable errors: "PANIC: {}" on standard
// error, a crash.log record and the crash message box.
#pragma once

#include <string>

namespace brivok {

// Installs the handler for std::terminate, fatal signals and errors caught
// at thread and task boundaries (set_crash_reporter). First thing in main.
void install_crash_handler(const char* argv0);

// Records an unrecoverable error after which the process goes on (a command
// body, a task, a worker thread): the stderr line and the crash.log record at
// once, the message box from the main thread; nothing waits for the box.
void panic_hook(const std::string& description);
// The same before the process ends: this thread shows the box itself and
// waits until it is dismissed.
void fatal_panic_hook(const std::string& description);

// Shows the crash message box in this process and waits for it (the box runs
// in a helper process started with --crash-box so that any thread, even a
// crashing one, can show it).
int run_crash_box(int argc, char** argv);

}  // namespace brivok
