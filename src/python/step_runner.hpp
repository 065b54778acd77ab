// One child process run as a named step of a longer job: its output goes to a
// callback while it runs and to the job's log.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "python/process.hpp"

namespace brivok::python {

using ChunkCallback = std::function<void(const std::string&)>;

// How long the runner still waits for the pipes to close after the child has
// exited (a process the child started may hold them open).
inline constexpr std::chrono::milliseconds kPipeDrainGrace{2000};

// Runs `cmd` with stdin /dev/null and both output streams read by two reader
// threads, 4096 bytes at a time, each read decoded on its own. Delivers the
// header and every chunk to `callback` and appends them to `log` on the
// calling thread. Answers the exit code (non-zero is a result, not an error).
Result<int> run_logged_steps(const ChildCommand& cmd, const std::string& label, std::string& log,
                             const ChunkCallback& callback);

}  // namespace brivok::python
