// The tray icon with its menu and the backend status shown in its tooltip.
#pragma once

#include <string>

namespace brivok {

class ShellApp;

// Builds the tray icon and menu (main thread). False with `error` set when
// it cannot be built.
bool build_tray(ShellApp& app, std::string* error);

// Sets the tooltip from the page's backend status (main thread).
void tray_set_backend_status(const std::string& status);

}  // namespace brivok
