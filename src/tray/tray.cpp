#include "tray/tray.hpp"

#include "shell/shell_app.hpp"

namespace brivok {

bool build_tray(ShellApp& app, std::string* error) { return true; }

void tray_set_backend_status(const std::string& status) {}

}  // namespace brivok
