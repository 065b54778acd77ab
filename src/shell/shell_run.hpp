// Start and run of the GTK program (used by main).
#pragma once

#include "shell/shell_app.hpp"

namespace brivok {

struct ShellOptions {
  bool automation = false;  // started by WebDriver with --automation
  bool bench_echo = false;  // raw message echo handler for the benchmark
};

// Creates the web context, the schemes and the window "main". The asset
// table must be filled (app.state().assets) before.
void start_shell(ShellApp& app, const ShellOptions& opts);
// Runs the event loop until request_exit; answers the exit code.
int run_shell(ShellApp& app);
bool restart_requested(ShellApp& app);

}  // namespace brivok
