// The calling thread's stack as text, for crash records.
#pragma once

#include <string>

namespace brivok {

// Loads what taking a backtrace needs (the unwinder) ahead of time, so that
// a crash handler does not load it while the process is broken.
void prepare_backtrace();

// The calling thread's frames, one line each, innermost first:
//   "#N 0xADDRESS function+0xOFFSET (module+0xOFFSET)"
// Functions are named from the module's symbol table where it has one (the
// program's own, static ones included), else from its dynamic symbols.
// With `from` set (a crash handler's faulting instruction), the frames
// before it (the handler's own) are left out.
std::string backtrace_text(const void* from = nullptr);

}  // namespace brivok
