/*
 * Builds and runs the shell's WebKit windows. create_window gives each view an injected bridge
 * script that carries a random per-window token. on_script_message checks the origin and the
 * token, then routes a call either to a capability- and path-checked framework command or to
 * invoke_handler. Answers, events and channel messages return through BridgeResponder and the
 * AppHandle classes, which other threads may call and which reach the GLib main loop through
 * run_on_main's queue. g_state and g_main_thread are set by the ShellApp constructor,
 * page_generation rises on each committed load so late replies can tell that their page is gone,
 * and start_shell must run before run_shell, which loops until request_exit quits it.
 */
#include "shell/shell_app.hpp"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gio/gunixfdlist.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "commands/framework_calls.hpp"
#include "manifest/capability.hpp"
#include "manifest/manifest.hpp"
#include "net/http_plugin.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/shell_internal.hpp"
#include "shell/shell_run.hpp"
#include "tray/tray.hpp"

namespace brivok {

namespace {

// The name the page posts its calls to; install_bridge registers it and connects the detailed
// signal for it.
constexpr const char* kHandlerName = "brivok";

// Set by the ShellApp constructor and cleared by its destructor; queued closures test it before
// touching any window.
ShellState* g_state = nullptr;
// Recorded in the ShellApp constructor; on_main_thread compares the calling thread against it.
std::thread::id g_main_thread;

// --- main-thread queue -------------------------------------------------------

struct MainQueue {
  // items holds closures posted from any thread, in order. scheduled stays true while a drain is
  // pending, so a burst of posts schedules only one drain.
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

MainQueue& main_queue() {
  // The queue is allocated once and never destroyed, so it stays valid for as long as the process
  // runs.
  static MainQueue* q = new MainQueue();
  return *q;
}

// The whole deque is swapped out and scheduled is cleared under the lock before anything runs.
// Closures then run without the lock held, and a closure that posts more work schedules a fresh
// drain instead of growing this batch. An exception from any closure ends the process.
gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(q.mu);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      main_thread_panic(e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

// --- handles ------------------------------------------------------------------

std::optional<std::int64_t> channel_id(const json& channel) {
  // A channel is an object whose "__brivokChannel" member is an integer: {"__brivokChannel":7}
  // gives 7, while {"__brivokChannel":"7"} or a non-object gives nullopt.
  if (!channel.is_object()) return std::nullopt;
  auto it = channel.find("__brivokChannel");
  if (it == channel.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// For id 7 and message {"a":1} the script is
// window.__BRIVOK__&&window.__BRIVOK__._channel(7,{"a":1}). The message text is spliced in as it
// is. An empty result, for a value that is not a channel, means there is nothing to send.
std::string channel_script(const json& channel, const std::string& message_json) {
  auto id = channel_id(channel);
  if (!id) return {};
  return "window.__BRIVOK__&&window.__BRIVOK__._channel(" + std::to_string(*id) + "," + message_json + ")";
}

// A stream socket pair whose read end goes to the page's web process (the
// body-stream extension there hands what arrives to the channel `id`); the
// write end is answered. The read end is dropped, so that the writer sees
// the reader gone, when the window or its page is gone by then.
int open_page_body_pipe(const std::string& label, std::uint64_t page, std::int64_t id) {
  // sv[0] is returned as the write end and sv[1] goes to the page. CLOEXEC keeps both out of any
  // child process.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // One MiB is asked for both buffers; a failure of either setsockopt is ignored.
  int size = 1 << 20;  // fewer, larger reads on the page's side
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The reader is passed on later, on the main loop, so the caller may already be writing to
  // sv[0]. The window, the page generation the handle was made for, and the origin are checked
  // again there.
  run_on_main([label, page, id, reader = sv[1]] {
    WindowEntry* w = g_state ? find_window(*g_state, label) : nullptr;
    if (!w || w->page_generation->load() != page || !is_own_origin(webkit_web_view_get_uri(w->view))) {
      ::close(reader);
      return;
    }
    int fd = reader;
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // owns the descriptor now
    // The channel id travels as an int64 "(x)" variant with the descriptor list, and no reply is
    // awaited.
    WebKitUserMessage* m = webkit_user_message_new_with_fd_list(kBodyStreamMessage, g_variant_new("(x)", id), fds);
    webkit_web_view_send_message_to_page(w->view, m, nullptr, nullptr, nullptr);
    g_object_unref(fds);
  });
  return sv[0];
}

// The handle of one window's calls: channels go back to that window.
class WindowHandle : public AppHandle {
 public:
  // page_ is the generation at creation time, and generation_ is shared with the window. Once the
  // window loads another page the two differ, and channel sends are dropped.
  WindowHandle(std::string label, std::shared_ptr<std::atomic<std::uint64_t>> generation)
      : label_(std::move(label)), generation_(std::move(generation)), page_(generation_->load()) {}
  // Events go out application-wide through ShellApp::emit, not only to this window.
  void emit(const std::string& event, const std::string& payload_json) override {
    if (g_state) g_state->app->emit(event, payload_json);
  }
  void channel_send(const json& channel, const std::string& message_json) override {
    std::string script = channel_script(channel, message_json);
    if (script.empty()) return;
    // The label and page are copied into the closure because callers may be on other threads. The
    // script runs only if the window still exists and still shows that page.
    run_on_main([label = label_, page = page_, script = std::move(script)] {
      if (!g_state) return;
      WindowEntry* w = find_window(*g_state, label);
      if (w && w->page_generation->load() == page) evaluate_in_page(*w, script);
    });
  }
  // delivered runs once on each path here: at once for a value that is not a channel, when the
  // window or page is gone, or through evaluate_in_page's own callback.
  void channel_send_acked(const json& channel, const std::string& message_json,
                          std::function<void()> delivered) override {
    std::string script = channel_script(channel, message_json);
    if (script.empty()) return delivered();
    run_on_main([label = label_, page = page_, script = std::move(script), delivered = std::move(delivered)] {
      WindowEntry* w = g_state ? find_window(*g_state, label) : nullptr;
      if (w && w->page_generation->load() == page) evaluate_in_page(*w, script, delivered);
      else delivered();
    });
  }
  // True while the window still shows the page this handle was made for; the channel value is not
  // inspected.
  bool channel_open(const json&) override { return generation_->load() == page_; }
  // Returns -1 when the value is not a channel, the shell state is gone or body streams are off;
  // otherwise it returns the write end from open_page_body_pipe.
  int open_body_pipe(const json& channel) override {
    auto id = channel_id(channel);
    if (!id || !g_state || !g_state->body_streams) return -1;
    return open_page_body_pipe(label_, page_, *id);
  }
  void set_tray_backend_status(const std::string& status) override {
    run_on_main([status] { tray_set_backend_status(status); });
  }

 private:
  std::string label_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::uint64_t page_;
};

}  // namespace

// Each call makes a new handle pinned to the page the window shows at that moment.
std::shared_ptr<AppHandle> window_app_handle(WindowEntry& w) {
  return std::make_shared<WindowHandle>(w.label, w.page_generation);
}

namespace {

// The application-wide handle: channels have no window to go to.
class AppWideHandle : public AppHandle {
 public:
  void emit(const std::string& event, const std::string& payload_json) override {
    if (g_state) g_state->app->emit(event, payload_json);
  }
  void channel_send(const json&, const std::string&) override {}
  void set_tray_backend_status(const std::string& status) override {
    run_on_main([status] { tray_set_backend_status(status); });
  }
};

// --- the bridge -------------------------------------------------------------------

class BridgeResponder : public Responder {
 public:
  // `ctx` is the context of the message's value; the answer is made in it.
  BridgeResponder(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // A null reply_ means the call was answered already, so only the context reference is released,
  // on the main thread. Otherwise the page gets the rejection text below, so a responder dropped
  // without an answer still settles the call.
  ~BridgeResponder() override {
    JSCContext* ctx = ctx_;
    if (!reply_) {
      if (on_main_thread()) g_object_unref(ctx);
      else run_on_main([ctx] { g_object_unref(ctx); });
      return;
    }
    WebKitScriptMessageReply* r = reply_;
    std::string text = "[0,\"the call ended without an answer\"]";
    auto fn = [r, ctx, text] {
      send(r, ctx, text);
      g_object_unref(ctx);
    };
    if (on_main_thread()) fn();
    else run_on_main(fn);
  }
  // resolve("") sends [1,null] and resolve("{\"x\":2}") sends [1,{"x":2}]. The text is spliced in
  // as it is.
  void resolve(std::string json_text) override {
    finish("[1," + (json_text.empty() ? "null" : json_text) + "]");
  }
  // The replace handler swaps invalid UTF-8 instead of throwing; reject(json("no")) sends
  // [0,"no"].
  void reject(json value) override {
    finish("[0," + value.dump(-1, ' ', false, json::error_handler_t::replace) + "]");
  }

 private:
  // Hands the page the answer as a string value and releases the reply reference taken by the
  // constructor; every caller reaches it on the main thread.
  static void send(WebKitScriptMessageReply* r, JSCContext* ctx, const std::string& text) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(r);
  }
  // reply_ is swapped out under mu_, so only the first of resolve, reject or the destructor
  // answers and later calls return. An extra context reference is taken because the destructor may
  // release ctx_ before the posted closure runs.
  void finish(std::string text) {
    WebKitScriptMessageReply* r = nullptr;
    {
      std::lock_guard lk(mu_);
      std::swap(r, reply_);
    }
    if (!r) return;  // answered already
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(ctx_));
    auto fn = [r, ctx, text = std::move(text)] {
      send(r, ctx, text);
      g_object_unref(ctx);
    };
    if (on_main_thread()) fn();
    else run_on_main(std::move(fn));
  }

  // mu_ guards only reply_, which goes from the reply to null once.
  std::mutex mu_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// The differences of all bytes are ORed together, so the loop length does not depend on where a
// mismatch lies. Differing lengths or an empty expected token never match. For example "ab"
// against "ac" leaves diff as 'b'^'c', which is 1, so the result is false.
bool token_matches(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// data is the window the bridge was installed for. Every path returns TRUE after answering, either
// directly with an error message or through the responder, whose destructor still answers if
// nothing else does.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  // Only pages of the program's own origin reach the commands.
  if (!is_own_origin(webkit_web_view_get_uri(w->view))) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  // A null string becomes "", which then fails to parse and is answered as malformed.
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  json msg;
  try {
    msg = json::parse(text);
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return TRUE;
  }
  // [token, name, args]: only the page the bridge was injected into knows the token.
  if (!msg.is_array() || msg.size() != 3 || !msg[0].is_string() || !msg[1].is_string() ||
      !token_matches(msg[0].get_ref<const std::string&>(), w->token)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  // args may be any JSON type; checking it is left to the command.
  std::string name = msg[1].get<std::string>();
  json args = std::move(msg[2]);
  // The responder is shared because handlers may keep it and answer later from another thread.
  auto responder = std::make_shared<BridgeResponder>(reply, jsc_value_get_context(value));
  try {
    // A name with ':' is a framework command: the capability check for this window's label comes
    // first, then the path check, then the run. Other names go to the application's handlers with
    // a handle pinned to the current page.
    if (name.find(':') != std::string::npos) {
      Status allowed = capability::check(name, {w->label, true});
      if (!allowed.ok()) {
        responder->reject(json(allowed.error()));
        return TRUE;
      }
      // Every path the call carries passes the argument door first.
      if (Status paths = check_framework_paths(name, args); !paths.ok()) {
        responder->reject(json(paths.error()));
        return TRUE;
      }
      run_framework_command(*g_state, *w, name, args, responder);
      return TRUE;
    }
    Call call{name, std::move(args), responder, std::make_shared<WindowHandle>(w->label, w->page_generation)};
    if (!invoke_handler(std::move(call))) responder->reject(json(command_not_found_text(name)));
  } catch (const std::exception& e) {
    main_thread_panic(e.what());
  }
  return TRUE;
}

// Benchmark mode (BRIVOK_BENCH_ECHO): the raw engine round trip answers the
// message as it came, the root view's ready event is printed, and so is the
// screen the window shows 3 s later (what an idle measurement looks at).
gboolean on_echo_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Only string values are looked at. The prefix compare uses sizeof minus 1 to leave out the NUL,
  // so "brivok-bench-screen:{...}" prints "bench: screen {...}". Every message is answered with
  // its own value.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    static constexpr char kScreen[] = "brivok-bench-screen:";
    if (s && std::strcmp(s, "brivok-bench-ready") == 0) {
      std::printf("bench: ready\n");
      std::fflush(stdout);
    } else if (s && std::strncmp(s, kScreen, sizeof kScreen - 1) == 0) {
      std::printf("bench: screen %s\n", s + sizeof kScreen - 1);
      std::fflush(stdout);
    }
    g_free(s);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// Runs at document start in the top frame and waits for one brivok_app_ready. It then posts
// "ready" and, 3000 ms later, a JSON summary of the active view, the service badge text and the
// page visibility.
constexpr const char* kBenchReadyScript =
    "window.addEventListener('brivok_app_ready', function () {"
    " var echo = window.webkit.messageHandlers.brivok_echo;"
    " echo.postMessage('brivok-bench-ready');"
    " setTimeout(function () {"
    "  var nav = document.querySelector('.sidebar .nav-item.active');"
    "  var badge = document.getElementById('service-badge');"
    "  echo.postMessage('brivok-bench-screen:' + JSON.stringify({"
    "   view: nav ? nav.getAttribute('data-view') : (document.getElementById('ob-welcome') ? 'onboarding' : 'other'),"
    "   service: badge ? badge.textContent : null, page: document.visibilityState}));"
    " }, 3000); }, {once: true});";

void install_bridge(ShellState& st, WebKitUserContentManager* ucm, WindowEntry* w) {
  const char* allow[] = {"brivok://*/*", nullptr};
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::brivok", G_CALLBACK(on_script_message), w);
  std::string main_src = bridge_js::kMain;
  main_src.replace(main_src.find("__LABEL__"), 9, json(w->label).dump());
  main_src.replace(main_src.find("__TOKEN__"), 9, json(w->token).dump());
  main_src.replace(main_src.find("__BODY_STREAMS__"), 16, st.body_streams ? "true" : "false");
  WebKitUserScript* page = webkit_user_script_new(main_src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, page);
  webkit_user_script_unref(page);
  // Bench mode adds a second handler on the same content manager; its callback is not tied to any
  // window.
  if (st.bench_echo) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "brivok_echo", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::brivok_echo", G_CALLBACK(on_echo_message), nullptr);
    WebKitUserScript* ready = webkit_user_script_new(kBenchReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, ready);
    webkit_user_script_unref(ready);
  }
}

// --- window events -------------------------------------------------------------------

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the program lives on in the tray.
  gtk_widget_hide(widget);
  // Returning TRUE stops the default handler, so the window is not destroyed.
  return TRUE;
}

// On each commit the page's event subscriptions are cleared, so the new page must register again.
// The generation bump turns away handles, channels and body pipes made for the old page.
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WindowEntry*>(data);
  w->listened.clear();
  ++*w->page_generation;
  net::http_plugin::sessions().release(w->label);  // the new page starts with no requests
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the page draws its own menu
}

// FALSE leaves the engine's own handling of the failure in place after logging.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "load failed: %s: %s\n", uri ? uri : "", error ? error->message : "");
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // pop-ups are created through the window interface only
}

// --- file drops ------------------------------------------------------------------------

bool offers_uri_list(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  return false;
}

// A drag counts only when it has no source widget in this process and offers a URI list.
bool external_file_drag(GdkDragContext* ctx) { return !gtk_drag_get_source_widget(ctx) && offers_uri_list(ctx); }

json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

void emit_to_window(WindowEntry& w, const std::string& event, const json& payload) {
  deliver_event(w, event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The first motion asks for the URI data, which reaches on_drag_data_received as drag-enter; later
// motions send drag-over with the position. A pending leave timer is cancelled, so a leave and
// re-entry within 50 ms is never reported. Other drags get FALSE and the default handling.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  if (!external_file_drag(ctx)) return FALSE;
  auto* w = static_cast<WindowEntry*>(data);
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!w->drag_inside) {
    w->drag_inside = true;
    w->drop_pending = false;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    emit_to_window(*w, "brivok://drag-over", json{{"position", position_json(x, y)}});
  }
  return TRUE;
}

// leave_source is cleared first, so later code does not remove an id that has already fired. The
// nullptr payload goes out as null.
gboolean fire_leave(gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  w->leave_source = 0;
  w->drag_inside = false;
  emit_to_window(*w, "brivok://drag-leave", nullptr);
  return G_SOURCE_REMOVE;
}

// Emission is stopped so the view's default leave handling does not run for file drags it is
// tracking. Only one timer is armed per leave.
void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  if (!w->drag_inside) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // A drop follows a leave at once; only a leave without a drop is reported.
  if (!w->leave_source) w->leave_source = g_timeout_add(50, fire_leave, w);
}

// drop_pending marks the next data arrival as the drop. The drop point is kept on the drag context
// and read back there.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  if (!external_file_drag(ctx)) return FALSE;
  auto* w = static_cast<WindowEntry*>(data);
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  w->drop_pending = true;
  g_object_set_data(G_OBJECT(ctx), "brivok-x", GINT_TO_POINTER(x));
  g_object_set_data(G_OBJECT(ctx), "brivok-y", GINT_TO_POINTER(y));
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data,
                           guint, guint time, gpointer user) {
  if (!external_file_drag(ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* w = static_cast<WindowEntry*>(user);
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(p);
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  if (w->drop_pending) {
    w->drop_pending = false;
    w->drag_inside = false;
    int dx = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "brivok-x"));
    int dy = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "brivok-y"));
    emit_to_window(*w, "brivok://drag-drop", json{{"paths", paths}, {"position", position_json(dx, dy)}});
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  } else {
    emit_to_window(*w, "brivok://drag-enter", json{{"paths", paths}, {"position", position_json(x, y)}});
  }
}

// --- automation ------------------------------------------------------------------------

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  // Automation reuses the "main" window's view instead of making a new one, and gets null when
  // there is none.
  if (!g_state) return nullptr;
  WindowEntry* w = find_window(*g_state, "main");
  return w ? GTK_WIDGET(w->view) : nullptr;
}

// The session reports the manifest's product name and version.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, manifest::kProductName);
  webkit_application_info_set_version(info, manifest::kVersionMajor, manifest::kVersionMinor, manifest::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

}  // namespace

// --- shared helpers -----------------------------------------------------------------------

void run_on_main(std::function<void()> fn) {
  // Callable from any thread: the closure is queued under the lock, and only the caller that flips
  // scheduled to true invokes a drain. With a null context, g_main_context_invoke_full may run the
  // drain at once when the caller owns the default context.
  auto& q = main_queue();
  bool schedule = false;
  {
    std::lock_guard lk(q.mu);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (schedule) g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// All stdio streams are flushed, then _Exit ends the process with 101 without running destructors
// or atexit handlers.
void main_thread_panic(const std::string& what) {
  report_fatal(what);
  std::fflush(nullptr);
  std::_Exit(101);
}

// With origin O, both "O" and "O/x" pass, while "Ox/y" fails because the prefix must include the
// slash. A null URI fails.
bool is_own_origin(const char* uri) {
  if (!uri) return false;
  std::string u = uri;
  std::string origin = std::string(manifest::kAppOrigin) + "/";
  return u.compare(0, origin.size(), origin) == 0 || u == manifest::kAppOrigin;
}

WindowEntry* find_window(ShellState& st, const std::string& label) {
  auto it = st.windows.find(label);
  return it == st.windows.end() ? nullptr : it->second.get();
}

// Showing alone does not restore a minimised window, so it is also deiconified and then raised.
void present_window(WindowEntry& w) {
  gtk_widget_show(GTK_WIDGET(w.window));
  gtk_window_deiconify(w.window);
  gtk_window_present(w.window);
}

// Scripts reach only own-origin pages; the result is not collected.
void evaluate_in_page(WindowEntry& w, const std::string& script) {
  if (!is_own_origin(webkit_web_view_get_uri(w.view))) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// done runs once, either at once for a foreign origin or in the completion callback, which also
// deletes the heap copy. The result value is dropped and errors are ignored.
void evaluate_in_page(WindowEntry& w, const std::string& script, std::function<void()> done) {
  if (!is_own_origin(webkit_web_view_get_uri(w.view))) return done();
  auto* held = new std::function<void()>(std::move(done));
  webkit_web_view_evaluate_javascript(
      w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* fn = static_cast<std::function<void()>*>(data);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr))
          g_object_unref(v);
        (*fn)();
        delete fn;
      },
      held);
}

// Only events the page has registered are sent. For event "x" and payload "" the script ends in
// _event("x",null).
void deliver_event(WindowEntry& w, const std::string& event, const std::string& payload_json) {
  if (!w.listened.count(event)) return;
  evaluate_in_page(w, "window.__BRIVOK__&&window.__BRIVOK__._event(" + json(event).dump() + "," +
                          (payload_json.empty() ? "null" : payload_json) + ")");
}

// The token is 16 random bytes written as 32 lowercase hex digits; a byte 0xA7 gives "a7".
// libsodium must be initialised first.
WindowEntry* create_window(ShellState& st, const WindowOptions& o) {
  auto entry = std::make_unique<WindowEntry>();
  WindowEntry* w = entry.get();
  w->label = o.label;
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : raw) {
    w->token += hex[c >> 4];
    w->token += hex[c & 15];
  }

  // The bridge must be in the content manager before the view is built, because the manager is a
  // construct property. Developer extras and console output are on only when BRIVOK_DEVTOOLS is
  // set, whatever its value.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  install_bridge(st, ucm, w);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("BRIVOK_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("BRIVOK_DEVTOOLS") != nullptr);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st.context, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         o.automation ? TRUE : FALSE, nullptr));
  // The view was given the settings and manager at construction, so only the local references are
  // dropped.
  g_object_unref(settings);
  g_object_unref(ucm);

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, o.title.c_str());
  gtk_window_set_default_size(w->window, o.width, o.height);
  // A minimum-size hint is set only when at least one minimum is positive.
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = o.min_width;
    geo.min_height = o.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  const auto& icon = manifest::default_icon_rgba();
  // The pixbuf wraps the manifest's RGBA bytes without a copy or destroy function: 8 bits per
  // channel, with alpha and a row stride of kIconSize × 4.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, manifest::kIconSize,
                                           manifest::kIconSize, manifest::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(w->window, pb);
  g_object_unref(pb);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // Each handler gets w, the pointer owned by st.windows.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);

  st.windows[o.label] = std::move(entry);
  // The load starts before the window maps: a view drawn before it has a page
  // makes the engine wait up to 500 ms on the main thread for a first frame
  // from a web process that is still starting.
  webkit_web_view_load_uri(w->view, o.url.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  // A window that is not visible still loads its page.
  if (o.visible) {
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
  }
  return w;
}

// --- ShellApp ----------------------------------------------------------------------------

ShellApp::ShellApp(std::vector<std::string> args) : args_(std::move(args)), state_(std::make_unique<ShellState>()) {
  // The constructor publishes its state through g_state and records the constructing thread as the
  // main thread, so only one ShellApp is expected at a time.
  state_->app = this;
  state_->handle = std::make_shared<AppWideHandle>();
  g_state = state_.get();
  g_main_thread = std::this_thread::get_id();
}

// Clearing g_state makes closures still queued find no state and return.
ShellApp::~ShellApp() { g_state = nullptr; }

// From another thread the call posts itself to the main loop and runs there; nothing happens if
// there is no "main" window.
void ShellApp::show_main() {
  if (!on_main_thread()) {
    run_on_main([this] { show_main(); });
    return;
  }
  if (WindowEntry* w = find_window(*state_, "main")) present_window(*w);
}

void ShellApp::hide_main() {
  if (!on_main_thread()) {
    run_on_main([this] { hide_main(); });
    return;
  }
  if (WindowEntry* w = find_window(*state_, "main")) gtk_widget_hide(GTK_WIDGET(w->window));
}

// Reads the window map directly, with no hop to the main thread.
GtkWindow* ShellApp::main_window() const {
  auto it = state_->windows.find("main");
  return it == state_->windows.end() ? nullptr : it->second->window;
}

// Posted to the main loop; deliver_event skips each window that has not registered the event.
void ShellApp::emit(const std::string& event, const std::string& payload_json) {
  run_on_main([this, event, payload_json] {
    for (auto& [label, w] : state_->windows) deliver_event(*w, event, payload_json);
  });
}

// When no window listens yet, the payload is kept in held_events under the event name, and a later
// one replaces an earlier one.
void ShellApp::emit_when_listened(const std::string& event, const std::string& payload_json) {
  run_on_main([this, event, payload_json] {
    bool delivered = false;
    for (auto& [label, w] : state_->windows) {
      if (!w->listened.count(event)) continue;
      deliver_event(*w, event, payload_json);
      delivered = true;
    }
    if (!delivered) state_->held_events[event] = payload_json;
  });
}

// The first request wins and later exit codes are ignored. Before the loop exists only the flag is
// set, and run_shell then skips running.
void ShellApp::request_exit(int code) {
  run_on_main([this, code] {
    if (state_->exiting) return;
    state_->exiting = true;
    state_->exit_code = code;
    if (state_->loop) g_main_loop_quit(state_->loop);
  });
}

// The restart flag and the exit are queued in that order from the same thread, so the flag is set
// before the loop quits and restart_requested sees it afterwards.
void ShellApp::request_restart() {
  run_on_main([this] { state_->restart = true; });
  request_exit(0);
}

std::shared_ptr<AppHandle> ShellApp::app_handle() const { return state_->handle; }

// --- start and run ---------------------------------------------------------------------

void start_shell(ShellApp& app, const ShellOptions& opts) {
  // libsodium is initialised before any window token is drawn. The context, body-stream extension
  // and schemes are all in place before the first window loads.
  ShellState& st = app.state();
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  st.automation = opts.automation;
  st.bench_echo = opts.bench_echo;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &st.default_prefer_dark, nullptr);

  st.context = webkit_web_context_new();
  install_body_stream_extension(st);
  install_schemes(st);
  if (opts.automation) {
    webkit_web_context_set_automation_allowed(st.context, TRUE);
    g_signal_connect(st.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  const auto& mw = manifest::main_window();
  WindowOptions o;
  o.label = mw.label;
  // The main page loads from the app origin, as origin + "/" + page.
  o.url = std::string(manifest::kAppOrigin) + "/" + mw.page;
  o.title = mw.title;
  o.width = mw.width;
  o.height = mw.height;
  o.min_width = mw.min_width;
  o.min_height = mw.min_height;
  o.visible = mw.visible;
  o.automation = opts.automation;
  create_window(st, o);
}

// The loop is made only here, so an exit requested earlier only set exiting, and the loop is
// skipped. The exit code comes from request_exit, or is the state's initial value.
int run_shell(ShellApp& app) {
  ShellState& st = app.state();
  st.loop = g_main_loop_new(nullptr, FALSE);
  if (!st.exiting) g_main_loop_run(st.loop);
  return st.exit_code;
}

bool restart_requested(ShellApp& app) { return app.state().restart; }

}  // namespace brivok
