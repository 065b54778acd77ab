// Process-wide flags shared by the launch steps and the command layer.
#pragma once

#include <atomic>

namespace brivok {

// True while the launch steps' backend auto-start runs (set just before its
// thread starts, cleared when the start attempt returns).
extern std::atomic<bool> BACKEND_AUTO_STARTING;

}  // namespace brivok
