/* The reference for the window benchmarks: a bare WebKitGTK window showing a
 * static page. Prints "bench: ready" when the page has loaded.
 *
 * With --heartbeat the page also does what the program's page must do while
 * its backend is down: every 5 s two script messages, one after the other,
 * each answered by the window with a new string (the health request that
 * finds nothing listening, then the process check). That is the engine's own
 * cost of the traffic, the floor below which the idle program cannot go. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>static</title></head>"
    "<body style='font-family:sans-serif'><h1>Static page</h1><p>Nothing moves here.</p></body></html>";

static const char *kHeartbeatPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>static</title></head>"
    "<body style='font-family:sans-serif'><h1>Static page</h1><p>Nothing moves here.</p>"
    "<script>var h = window.webkit.messageHandlers.tick;"
    "setInterval(function () { h.postMessage('health').then(function () { return h.postMessage('pid'); }); }, 5000);"
    "</script></body></html>";

static void on_load(WebKitWebView *view, WebKitLoadEvent ev, gpointer data) {
  if (ev == WEBKIT_LOAD_FINISHED) {
    printf("bench: ready\n");
    fflush(stdout);
  }
}

static gboolean on_tick(WebKitUserContentManager *ucm, JSCValue *value, WebKitScriptMessageReply *reply,
                        gpointer data) {
  char *text = jsc_value_to_string(value);
  char answer[64];
  snprintf(answer, sizeof answer, "[0,\"%s: nothing answers\"]", text ? text : "");
  g_free(text);
  JSCValue *v = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  gboolean heartbeat = argc > 1 && strcmp(argv[1], "--heartbeat") == 0;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  if (heartbeat) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tick", NULL);
    g_signal_connect(ucm, "script-message-with-reply-received::tick", G_CALLBACK(on_tick), NULL);
  }
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), heartbeat ? kHeartbeatPage : kPage, "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
