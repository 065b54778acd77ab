// The running desktop application: its windows, the page bridge and the
// process-level requests (show, hide, emit, exit). One instance per process,
// created by main on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/call.hpp"

typedef struct _GtkWindow GtkWindow;

namespace brivok {

struct ShellState;

class ShellApp {
 public:
  explicit ShellApp(std::vector<std::string> args);
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // The command-line arguments without the program name.
  const std::vector<std::string>& args() const { return args_; }

  // Window "main": show, then unminimize, then focus (each failure ignored).
  void show_main();
  void hide_main();
  // The GTK window "main" (null before it is created). Main thread only.
  GtkWindow* main_window() const;

  // Emits a program event with a compact JSON payload to every window's page.
  // Any thread.
  void emit(const std::string& event, const std::string& payload_json);
  // Like emit, but when no page listens to the event yet it is held and
  // delivered once, to the first page that starts listening to it (an event
  // of the launch, emitted before the page has loaded). Any thread.
  void emit_when_listened(const std::string& event, const std::string& payload_json);

  // Ends the application: the event loop stops, the exit handler
  // (on_app_exit) runs, then the process ends with `code`. Any thread.
  void request_exit(int code);
  // Restarts the program: like request_exit(0), then the executable is
  // started again with the same arguments.
  void request_restart();

  // The handle command bodies use (emit, channel_send, tray status).
  std::shared_ptr<AppHandle> app_handle() const;

  // Internal state shared with the shell's translation units.
  ShellState& state() { return *state_; }

 private:
  std::vector<std::string> args_;
  std::unique_ptr<ShellState> state_;
};

}  // namespace brivok
