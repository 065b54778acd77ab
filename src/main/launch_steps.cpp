#include "main/launch_steps.hpp"

#include "shell/shell_app.hpp"

namespace brivok {

void run_launch_steps(ShellApp& app, const std::vector<std::string>& args) {}

void on_app_exit() {}

}  // namespace brivok
