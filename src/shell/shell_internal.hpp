// Internals shared by the shell's translation units (main thread unless noted).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "commands/call.hpp"
#include "platform/asset_table.hpp"
#include "shell/shell_app.hpp"

namespace brivok {

struct WindowEntry {
  std::string label;
  std::string token;  // proves a message comes from the page the bridge was injected into
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::set<std::string> listened;  // events the page listens to
  bool drop_pending = false;       // a file drop waits for its data
  bool drag_inside = false;
  guint leave_source = 0;
  // Counts the page loads, so that a channel of an earlier page counts as closed.
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct ShellState {
  ShellApp* app = nullptr;
  WebKitWebContext* context = nullptr;
  assets::AssetTable assets;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool restart = false;
  bool exiting = false;
  bool automation = false;
  bool bench_echo = false;
  bool body_streams = false;  // the web process extension for body bytes is loaded
  std::shared_ptr<AppHandle> handle;
  // Events emitted before any page listened to them: event → payload, taken
  // by the first page that listens (emit_when_listened).
  std::map<std::string, std::string> held_events;
  gboolean default_prefer_dark = FALSE;
};

// Runs `fn` on the main thread, after everything queued before it. Any thread.
void run_on_main(std::function<void()> fn);
bool on_main_thread();

// True for a URI of the program's own origin.
bool is_own_origin(const char* uri);

struct WindowOptions {
  std::string label, url, title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool center = false;
  bool visible = true;
  bool automation = false;
};
WindowEntry* create_window(ShellState& st, const WindowOptions& opts);
WindowEntry* find_window(ShellState& st, const std::string& label);
void present_window(WindowEntry& w);

// The handle of a window's calls: events, and channels back to that page.
std::shared_ptr<AppHandle> window_app_handle(WindowEntry& w);

// Runs a script in the page's main world (no result).
void evaluate_in_page(WindowEntry& w, const std::string& script);
// The same, calling `done` on the main thread once the page has run it (or
// when it cannot run there).
void evaluate_in_page(WindowEntry& w, const std::string& script, std::function<void()> done);
// Delivers an event to a window whose page listens to it.
void deliver_event(WindowEntry& w, const std::string& event, const std::string& payload_json);

// The framework's and plugins' commands ("<plugin>:<command>"), after the
// capability check. Main thread.
void run_framework_command(ShellState& st, WindowEntry& caller, const std::string& key, const json& args,
                           std::shared_ptr<Responder> responder);

void install_schemes(ShellState& st);

// The user message that hands a body's byte stream to the page's web process:
// parameter (x) the channel id, one descriptor (the read end).
inline constexpr const char* kBodyStreamMessage = "brivok-body-stream";
// Loads the web process extension that delivers body bytes to the page, when
// it lies beside the program (webext/); sets `body_streams`.
void install_body_stream_extension(ShellState& st);

// An unrecoverable error on the main thread: recorded by the crash handler,
// then the process ends with code 101 (the exit handler does not run).
[[noreturn]] void main_thread_panic(const std::string& what);

}  // namespace brivok
