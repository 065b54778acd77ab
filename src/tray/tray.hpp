// The tray icon with its menu and the backend status shown in its tooltip.
#pragma once

#include <functional>
#include <string>

namespace brivok {

class ShellApp;

// Builds the tray icon and menu (main thread). False with `error` set when
// it cannot be built.
bool build_tray(ShellApp& app, std::string* error);

// The tray's quit: after the synchronous command in progress, stops the
// backends this program started and ends the application with 0; when one
// survives, "main" comes forward with "quit_failed" (and `also_on_failure`
// gets the message). Returns at once; the window stays responsive meanwhile.
void quit_program(ShellApp& app, std::function<void(const std::string&)> also_on_failure = {});

// Sets the tooltip from the page's backend status (main thread).
void tray_set_backend_status(const std::string& status);

}  // namespace brivok
