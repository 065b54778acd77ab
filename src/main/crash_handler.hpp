// The process-wide handler of unrecoverable errors: "PANIC: {}" on standard
// error, a crash.log record and the crash message box.
#pragma once

#include <string>

namespace brivok {

// Installs the handler for std::terminate, fatal signals and errors caught
// at thread and task boundaries (set_crash_reporter). First thing in main.
void install_crash_handler(const char* argv0);

// Records an unrecoverable error: stderr line, crash.log, message box.
void panic_hook(const std::string& description);

// Shows the crash message box in this process and waits for it (the box runs
// in a helper process started with --crash-box so that any thread, even a
// crashing one, can show it).
int run_crash_box(int argc, char** argv);

}  // namespace brivok
