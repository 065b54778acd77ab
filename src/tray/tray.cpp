/*
 * Builds a tray indicator whose menu drives the shell: every menu item's activate signal passes
 * the item's id to one dispatcher, which shows or hides the main window, opens the web page in a
 * browser, emits to the pages or starts the quit. build_tray must run first, on the main thread,
 * because it fills the file-global state that the handlers and tray_set_backend_status read; until
 * then the tooltip is left alone. The icon is written as a PNG into a per-user folder so the
 * indicator can find it by name.
 */
#include "tray/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "backend/processes.hpp"
#include "backend/run_files.hpp"
#include "commands/quit.hpp"
#include "data/records.hpp"
#include "data/state.hpp"
#include "manifest/manifest.hpp"
#include "platform/fsutil.hpp"
#include "platform/spawn.hpp"
#include "shell/shell_app.hpp"

namespace brivok {

namespace {

namespace fs = std::filesystem;

// The indicator's id ("main_tray" within this program).
constexpr const char* kTrayId = "brivok-main_tray";
// Both the PNG's base name in write_icon and the icon name given to the indicator, so the two must
// stay equal.
constexpr const char* kIconName = "brivok-tray";

// Filled by build_tray; the menu handlers dereference `app` without a check, which holds because
// they are connected only there.
struct TrayState {
  ShellApp* app = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};
TrayState g_tray;

// The id is also the widget name and the signal's user data; the literals have static storage, so
// the pointer handed to each signal lives as long as the process.
struct Item {
  const char* id;
  const char* label;
};
// The menu, in this order.
constexpr Item kItems[] = {
    {"open_status", "打开状态面板"}, {"open_web", "打开网页版"}, {"show", "显示窗口"},
    {"hide", "隐藏窗口"},           {"quit", "退出（Quit）"},
};

// Show and focus "main" without unminimizing it.
void show_and_focus() {
  // Unlike show_main, a minimized window stays minimized; with no main window yet, nothing
  // happens.
  if (GtkWindow* w = g_tray.app->main_window()) {
    gtk_widget_show(GTK_WIDGET(w));
    gtk_widget_grab_focus(GTK_WIDGET(w));
    gtk_window_present(w);
  }
}

// The browser URL uses the port of the current workspace ("default" when none is recorded), or
// kDefaultBackendPort when that workspace has no known port; a spawn failure is ignored.
void open_web() {
  auto state = read_app_state();
  std::string ws = state.currentWorkspaceId.value_or("default");
  std::uint16_t port = api_port_of(ws).value_or(kDefaultBackendPort);
  platform::SpawnOptions o;
  o.argv = {"xdg-open", "http://127.0.0.1:" + std::to_string(port) + "/web"};
  (void)platform::spawn_and_forget(o);
}

// An id matching none of the branches does nothing.
void on_item(GtkMenuItem*, gpointer data) {
  const std::string id = static_cast<const char*>(data);
  if (id == "open_web") {
    open_web();
  } else if (id == "open_status") {
    show_and_focus();
    g_tray.app->emit("open_status", "{}");
  } else if (id == "show") {
    show_and_focus();
  } else if (id == "hide") {
    g_tray.app->hide_main();
  } else if (id == "quit") {
    quit_program(*g_tray.app);
  }
}

// Writes the manifest's window icon where the indicator can name it.
Result<fs::path> write_icon() {
  const char* runtime = g_get_user_runtime_dir();
  // Falls back to the temporary folder when there is no user runtime folder.
  fs::path dir = fs::path(runtime ? runtime : g_get_tmp_dir()) / (std::string(manifest::kIdentifier) + "-tray");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("tray icon folder: " + platform::error_text(ec));
  const auto& rgba = manifest::default_icon_rgba();
  // Wraps the static RGBA bytes without copying and with no destroy function; 8-bit RGBA with
  // alpha takes 4 bytes per pixel, so a 32-pixel icon would have 128-byte rows.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, manifest::kIconSize,
                                           manifest::kIconSize, manifest::kIconSize * 4, nullptr, nullptr);
  if (!pb) return err("tray icon: cannot build the image");
  GError* gerr = nullptr;
  fs::path file = dir / (std::string(kIconName) + ".png");
  gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &gerr, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string msg = std::string("tray icon: ") + (gerr ? gerr->message : "save failed");
    if (gerr) g_error_free(gerr);
    return err(msg);
  }
  // Answers the folder, not the file: the indicator takes it as an icon search path and looks up
  // kIconName there.
  return dir;
}

// A desktop notification through org.freedesktop.Notifications; failures
// are ignored.
void notify_backend_stopped() {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(manifest::kIdentifier));
  // Arguments of Notify in order: app name, replaces id 0 (a new notification), empty icon,
  // summary, body, no actions, the hints, and -1 for the server's default timeout.
  GVariant* params = g_variant_new("(susssasa{sv}i)", manifest::kProductName, 0u, "", "Brivok",
                                   "Backend service has stopped", &actions, &hints, -1);
  GError* gerr = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  if (!bus) {
    if (gerr) g_error_free(gerr);
    // The params are still floating here, so they are sunk and released to free them.
    g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  // No callback: the reply is not awaited, and errors are dropped; the call consumes the floating
  // params.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

// On failure the main window is shown, the status panel is asked for with "open_status", and
// "quit_failed" carries {"message": text} before the optional extra callback runs.
void quit_program(ShellApp& app, std::function<void(const std::string&)> also_on_failure) {
  ShellApp* a = &app;
  QuitHooks hooks;
  hooks.exit = [a] { a->request_exit(0); };
  hooks.failed = [a, also = std::move(also_on_failure)](const std::string& message) {
    a->show_main();
    a->emit("open_status", "{}");
    json payload = json::object();
    payload["message"] = message;
    a->emit("quit_failed", to_compact(payload));
    if (also) also(message);
  };
  quit_after_current_command(std::move(hooks));
}

// Any failure returns early with `error` set (when given) and no indicator stored, so
// tray_set_backend_status keeps skipping the tooltip.
bool build_tray(ShellApp& app, std::string* error) {
  g_tray.app = &app;
  GtkWidget* menu = gtk_menu_new();
  if (!menu) {
    if (error) *error = "cannot create the tray menu";
    return false;
  }
  GtkWidget* first = nullptr;
  for (const auto& it : kItems) {
    GtkWidget* item = gtk_menu_item_new_with_label(it.label);
    if (!item) {
      if (error) *error = std::string("cannot create the menu item ") + it.id;
      return false;
    }
    gtk_widget_set_name(item, it.id);
    g_signal_connect(item, "activate", G_CALLBACK(on_item), const_cast<char*>(it.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    if (!first) first = item;
  }
  auto icon_dir = write_icon();
  if (!icon_dir.ok()) {
    if (error) *error = icon_dir.error();
    return false;
  }
  AppIndicator* ind = app_indicator_new_with_path(kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  icon_dir->c_str());
  if (!ind) {
    if (error) *error = "cannot create the tray icon";
    return false;
  }
  app_indicator_set_title(ind, "Brivok");
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // The indicator offers no left click: the menu's first item opens the
  // status panel; a middle click does the same where the host supports it.
  app_indicator_set_secondary_activate_target(ind, first);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  g_tray.indicator = ind;
  g_tray.menu = menu;
  return true;
}

// An unknown status resets the tooltip to the plain program name; only "dead" also sends a desktop
// notification.
void tray_set_backend_status(const std::string& status) {
  const char* tip = "Brivok";
  // "stopped" is a stop the user asked for: same tooltip, no notification.
  if (status == "dead" || status == "stopped") tip = "Brivok - Backend Stopped";
  else if (status == "alive") tip = "Brivok - Running";
  else if (status == "degraded") tip = "Brivok - Backend Unresponsive";
  if (g_tray.indicator) app_indicator_set_title(g_tray.indicator, tip);
  if (status == "dead") notify_backend_stopped();
}

}  // namespace brivok
