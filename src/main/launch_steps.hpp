// The setup step that runs once when the event loop is ready, and the
// clean-up that runs when the application exits.
#pragma once

#include <string>
#include <vector>

namespace brivok {

class ShellApp;

// Runs on the main thread once the event loop is ready. `args` are the
// command-line arguments without the program name. Throws on a setup failure.
void run_launch_steps(ShellApp& app, const std::vector<std::string>& args);

// Runs on the main thread when the application exits, before the process ends:
// waits for the synchronous command in progress, then stops the backends.
void on_app_exit();

}  // namespace brivok
