// The framework's and plugins' commands the page may call (after the
// capability check): app, event, window, web view, dialogs, clipboard, file
// writes, loopback HTTP, process and updater.
#include "commands/dispatcher.hpp"
#include "commands/framework_calls.hpp"
#include "commands/updater_plugin.hpp"
#include "core/path_check.hpp"
#include "core/text.hpp"
#include "manifest/capability.hpp"
#include "manifest/manifest.hpp"
#include "net/http_plugin.hpp"
#include "platform/autostart.hpp"
#include "shell/shell_internal.hpp"

namespace brivok {

namespace {

using Resp = std::shared_ptr<Responder>;

// Resolves with compact JSON; invalid UTF-8 inside strings is replaced instead of making dump
// throw.
void ok(const Resp& r, const json& v) { r->resolve(v.dump(-1, ' ', false, json::error_handler_t::replace)); }
// Rejects with the text as a JSON string.
void fail(const Resp& r, const std::string& text) { r->reject(json(text)); }

// Falls back to def when args is not an object, lacks the key, or holds another type there;
// bool_arg and int_arg keep the same rule with their own type check.
std::string str_arg(const json& args, const char* key, const std::string& def = {}) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return def;
}

bool bool_arg(const json& args, const char* key, bool def = false) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_boolean()) return it->get<bool>();
  }
  return def;
}

// Any JSON number passes and get<int> converts it, so a width of 800.7 becomes 800.
int int_arg(const json& args, const char* key, int def) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_number()) return it->get<int>();
  }
  return def;
}

// The window a window command acts on: `label` when given, else the caller.
WindowEntry* target_window(ShellState& st, WindowEntry& caller, const json& args) {
  // An absent or empty label means the caller; a label with no window gives null, which the window
  // commands answer with "window not found".
  std::string label = str_arg(args, "label");
  return label.empty() ? &caller : find_window(st, label);
}

// --- dialogs ----------------------------------------------------------------------------

void add_filters(GtkFileChooser* chooser, const json& args) {
  // Each filter object gets its name (empty when absent) and one "*.ext" pattern per string
  // extension; non-object filters and non-string extensions are skipped.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, str_arg(f, "name", "").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Heap state handed to the response callback, which deletes it; save and multiple decide how the
// choice is answered.
struct DialogCall {
  Resp responder;
  bool save = false;
  bool multiple = false;
};

// Cancel or close answers null, a multiple choice answers an array of paths, and otherwise the
// answer is one path or null.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    ok(call->responder, nullptr);
  } else if (call->multiple) {
    json paths = json::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = files; l; l = l->next) {
      // Each name is copied into the JSON before g_free releases it.
      paths.push_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    ok(call->responder, paths);
  } else {
    char* name = gtk_file_chooser_get_filename(chooser);
    if (!name) {
      ok(call->responder, nullptr);
    } else {
      std::string path = name;
      g_free(name);
      if (call->save && !is_path_text(path)) {
        // A name with a control character could not come back through the door.
        fail(call->responder, path_text_refusal(path));
      } else {
        // A path the user picked to save to may then be written by the page.
        if (call->save) capability::fs_scope().admit(path);
        ok(call->responder, path);
      }
    }
  }
  // Each response releases both the call state and the dialog reference that
  // gtk_file_chooser_native_new returned.
  delete call;
  g_object_unref(dialog);
}

void file_dialog(WindowEntry& caller, const json& args, const Resp& r, bool save) {
  // Folder selection and multiple choice apply only to open dialogs; a save dialog ignores both
  // flags.
  bool directory = !save && bool_arg(args, "directory");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = str_arg(args, "title", save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), caller.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  auto* call = new DialogCall{r, save, !save && bool_arg(args, "multiple")};
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Passed the path door already (check_framework_paths).
    std::string def = str_arg(args, "defaultPath");
    // An absolute defaultPath is split into the folder to open and the proposed name, so
    // "/tmp/out.txt" opens /tmp with "out.txt" filled in; a relative one only fills in the name.
    if (!def.empty()) {
      if (g_path_is_absolute(def.c_str())) {
        gchar* dir = g_path_get_dirname(def.c_str());
        gchar* base = g_path_get_basename(def.c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_current_name(chooser, def.c_str());
      }
    }
  }
  add_filters(chooser, args);
  // The responder stays pending until the user answers and the handler runs on the main loop.
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageCall {
  Resp responder;
  bool answers_bool;
};

// ask and confirm answer true only for Yes or OK, and false for anything else, including closing
// the dialog; message answers null.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<MessageCall*>(data);
  if (call->answers_bool) ok(call->responder, response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  else ok(call->responder, nullptr);
  delete call;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(WindowEntry& caller, const json& args, const Resp& r, const std::string& kind_of_call) {
  // Any kind other than "error" or "warning" shows an info dialog.
  std::string kind = str_arg(args, "kind", "info");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // kind_of_call is the key without "dialog:", so "dialog:ask" gets Yes/No buttons,
  // "dialog:confirm" OK/Cancel and "dialog:message" a single OK.
  GtkButtonsType buttons = kind_of_call == "ask" ? GTK_BUTTONS_YES_NO
                           : kind_of_call == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                       : GTK_BUTTONS_OK;
  GtkWidget* d = gtk_message_dialog_new(caller.window, GTK_DIALOG_MODAL, type, buttons, "%s",
                                        str_arg(args, "message").c_str());
  std::string title = str_arg(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  auto* call = new MessageCall{r, kind_of_call != "message"};
  g_signal_connect(d, "response", G_CALLBACK(on_message_response), call);
  gtk_widget_show(d);
}

// --- clipboard ------------------------------------------------------------------------------

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  // read_text put a heap copy of the shared responder here; it answers null when no text is
  // available and then frees the copy.
  auto* r = static_cast<Resp*>(data);
  ok(*r, text ? json(text) : json(nullptr));
  delete r;
}

// --- windows ------------------------------------------------------------------------------------

void create_webview_window(ShellState& st, const json& args, const Resp& r) {
  std::string label = str_arg(args, "label");
  if (label.empty()) return fail(r, "a window label is required");
  // Labels are unique: a second window with the same label is refused, not replaced.
  if (find_window(st, label)) return fail(r, "a window with label `" + escape_control_characters(label) + "` already exists");
  std::string url = str_arg(args, "url", "index.html");
  // A relative URL names a page of the program's own origin.
  if (url.find("://") == std::string::npos) {
    // A leading slash is dropped, so "/settings.html" and "settings.html" both become the origin
    // plus "/settings.html".
    if (!url.empty() && url[0] == '/') url.erase(0, 1);
    url = std::string(manifest::kAppOrigin) + "/" + url;
  }
  WindowOptions o;
  o.label = label;
  o.url = url;
  o.title = str_arg(args, "title", label);
  // Absent sizes default to 800 by 600, and the window is centred unless center is false.
  o.width = int_arg(args, "width", 800);
  o.height = int_arg(args, "height", 600);
  o.center = bool_arg(args, "center", true);
  o.visible = true;
  // Under WebDriver every window of the program is one the session can reach.
  o.automation = st.automation;
  create_window(st, o);
  // The call resolves null as soon as create_window returns.
  ok(r, nullptr);
}

}  // namespace

// Keys are matched exactly, in order; each branch resolves or rejects r, at once or from a later
// callback, and a key no branch handles is rejected at the end.
void run_framework_command(ShellState& st, WindowEntry& caller, const std::string& key, const json& args,
                           Resp r) {
  // app
  if (key == "app:version") return ok(r, manifest::kVersion);
  if (key == "app:name") return ok(r, manifest::kProductName);
  if (key == "app:identifier") return ok(r, manifest::kIdentifier);
  // The framework version is the web engine's own version, as major.minor.micro.
  if (key == "app:framework_version")
    return ok(r, std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                     std::to_string(webkit_get_micro_version()));
  if (key == "app:bundle_type") return ok(r, nullptr);

  // events
  if (key == "event:listen" || key == "event:unlisten") {
    std::string event = str_arg(args, "event");
    if (event.empty()) return fail(r, "an event name is required");
    // listened is a set per window, so listening twice equals once.
    if (key == "event:listen") caller.listened.insert(event);
    else caller.listened.erase(event);
    ok(r, nullptr);
    // A held event goes to the first window that listens for it, after its listen call is
    // answered, and is then dropped from the held events.
    if (auto held = st.held_events.find(event); key == "event:listen" && held != st.held_events.end()) {
      // The page's handler is in place before it asks to listen.
      std::string payload = std::move(held->second);
      st.held_events.erase(held);
      deliver_event(caller, event, payload);
    }
    return;
  }
  if (key == "event:emit" || key == "event:emit_to") {
    std::string event = str_arg(args, "event");
    if (event.empty()) return fail(r, "an event name is required");
    // An absent payload is passed as the JSON text null; any other payload is passed as its JSON
    // text.
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (key == "event:emit") {
      // emit goes to the app; emit_to delivers only to the target window, and an unknown target is
      // ignored while the call still resolves.
      st.app->emit(event, payload);
    } else if (WindowEntry* w = find_window(st, str_arg(args, "target"))) {
      deliver_event(*w, event, payload);
    }
    return ok(r, nullptr);
  }

  // windows
  if (key == "window:get_all_windows" || key == "webview:get_all_webviews") {
    json labels = json::array();
    // Labels come in the iteration order of st.windows.
    for (const auto& [label, w] : st.windows) labels.push_back(label);
    return ok(r, labels);
  }
  if (key == "webview:create_webview_window" || key == "window:create") return create_webview_window(st, args, r);
  // Every window: key needs its target first; a window: key not handled below falls through to the
  // later branches and then to the rejection at the end.
  if (key.rfind("window:", 0) == 0) {
    WindowEntry* w = target_window(st, caller, args);
    if (!w) return fail(r, "window not found");
    GtkWidget* widget = GTK_WIDGET(w->window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Without a realised GDK window the state reads as none, so the minimised, maximised and
    // fullscreen queries answer false.
    GdkWindowState ws = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (key == "window:set_focus") {
      present_window(*w);
      return ok(r, nullptr);
    }
    if (key == "window:close") {
      // A close request: like the title bar's close button, it hides.
      gtk_widget_hide(widget);
      return ok(r, nullptr);
    }
    if (key == "window:set_theme") {
      std::string theme = str_arg(args, "theme");
      // An empty theme restores the default preference, and any value other than "dark" selects
      // light; the setting applies to the whole GTK settings object, not only the target window.
      gboolean dark = theme.empty() ? st.default_prefer_dark : theme == "dark";
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
      return ok(r, nullptr);
    }
    if (key == "window:theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      // Answers the global dark-theme preference, not anything read from the target window.
      return ok(r, dark ? "dark" : "light");
    }
    if (key == "window:title") return ok(r, gtk_window_get_title(w->window) ? gtk_window_get_title(w->window) : "");
    if (key == "window:is_visible") return ok(r, static_cast<bool>(gtk_widget_get_visible(widget)));
    if (key == "window:is_focused") return ok(r, static_cast<bool>(gtk_window_is_active(w->window)));
    if (key == "window:is_minimized") return ok(r, (ws & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (key == "window:is_maximized") return ok(r, (ws & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (key == "window:is_fullscreen") return ok(r, (ws & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (key == "window:is_resizable") return ok(r, static_cast<bool>(gtk_window_get_resizable(w->window)));
    if (key == "window:is_decorated") return ok(r, static_cast<bool>(gtk_window_get_decorated(w->window)));
    if (key == "window:scale_factor") return ok(r, gtk_widget_get_scale_factor(widget));
    // Both sizes come from gtk_window_get_size, so inner and outer answer the same numbers.
    if (key == "window:inner_size" || key == "window:outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w->window, &width, &height);
      return ok(r, json{{"width", width}, {"height", height}});
    }
    if (key == "window:set_size") {
      // A missing width or height falls back to 800 or 600; in set_position below, a missing x or
      // y falls back to 0.
      gtk_window_resize(w->window, int_arg(args, "width", 800), int_arg(args, "height", 600));
      return ok(r, nullptr);
    }
    if (key == "window:set_position") {
      gtk_window_move(w->window, int_arg(args, "x", 0), int_arg(args, "y", 0));
      return ok(r, nullptr);
    }
    if (key == "window:internal_toggle_maximize") {
      // Reads the state taken above, so a window without a GDK window is always maximised.
      if (ws & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w->window);
      else gtk_window_maximize(w->window);
      return ok(r, nullptr);
    }
  }

  // dialogs
  if (key == "dialog:open") return file_dialog(caller, args, r, false);
  if (key == "dialog:save") return file_dialog(caller, args, r, true);
  if (key == "dialog:message" || key == "dialog:ask" || key == "dialog:confirm")
    return message_dialog(caller, args, r, key.substr(7));

  // clipboard
  if (key == "clipboard-manager:write_text") {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    std::string text = str_arg(args, "text");
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Asks a clipboard manager, if one runs, to keep the text after the program exits.
    gtk_clipboard_store(cb);
    return ok(r, nullptr);
  }
  if (key == "clipboard-manager:read_text") {
    // The shared responder is copied to the heap for the callback, which frees it.
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text, new Resp(r));
    return;
  }

  // file system: writes to paths the user picked in a save dialog
  if (is_fs_call(key)) {
    auto res = run_fs_call(key, args);
    return res.ok() ? ok(r, res.value()) : fail(r, res.error());
  }

  // start at log-on (the same entry as the autostart_* commands)
  if (key == "autostart:is_enabled") {
    // These calls act on the same log-on entry as the autostart_* commands, and each failure
    // rejects with its error text.
    auto on = platform::program_autostart().is_enabled();
    return on.ok() ? ok(r, *on) : fail(r, on.error());
  }
  if (key == "autostart:enable" || key == "autostart:disable") {
    auto entry = platform::program_autostart();
    Status st = key == "autostart:enable" ? entry.enable() : entry.disable();
    return st.ok() ? ok(r, nullptr) : fail(r, st.error());
  }

  // process
  if (key == "process:exit") {
    // Resolves null once the exit or restart request is made.
    st.app->request_exit(int_arg(args, "code", 0));
    return ok(r, nullptr);
  }
  if (key == "process:restart") {
    st.app->request_restart();
    return ok(r, nullptr);
  }

  // updater: runs on its own thread, progress on the caller's channel
  if (key.rfind("updater:", 0) == 0) {
    const auto& u = manifest::updater_settings();
    // The updater gets the manifest's endpoints and public key with the current version, and
    // answers r itself.
    updater::PluginEnv env{updater::config_from(u.endpoints, u.public_key, manifest::kVersion),
                           &updater::current_target};
    return updater::run_plugin_command(key, args, window_app_handle(caller), r, std::move(env));
  }

  // http: loopback requests of this window's page (net/http_plugin.hpp)
  if (key.rfind("http:", 0) == 0) {
    auto& plugin = net::http_plugin::sessions();
    // fetch, cancel and cancel_body answer from their returned result; send and read_body are
    // handed answer to call with theirs.
    auto answer = [r](Result<json> res) { res.ok() ? ok(r, res.value()) : fail(r, res.error()); };
    // Every session call is scoped to the caller's window label.
    if (key == "http:fetch") return answer(plugin.fetch(caller.label, args));
    if (key == "http:fetch_send") return plugin.send(caller.label, args, answer);
    if (key == "http:fetch_read_body") return plugin.read_body(caller.label, args, answer);
    if (key == "http:fetch_cancel") return answer(plugin.cancel(caller.label, args));
    if (key == "http:fetch_cancel_body") return answer(plugin.cancel_body(caller.label, args));
  }

  // Reached by every key no branch handled, including window: and http: keys the branches above
  // did not match.
  fail(r, "command " + key + " is not available in this build");
}

}  // namespace brivok
