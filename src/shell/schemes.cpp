// The program's own origin (embedded assets under the security policy) and
// the asset protocol for local files (regular files only, opened off the
// main loop).
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cstdio>

#include "manifest/manifest.hpp"
#include "platform/asset_table.hpp"
#include "platform/local_asset.hpp"
#include "shell/shell_internal.hpp"

namespace brivok {

namespace {

// The request ends with a G_IO_ERROR of the given code and the message text; the GError is freed
// here once the request has been finished with it.
void finish_error(WebKitURISchemeRequest* req, int code, const std::string& message) {
  GError* e = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

void respond(WebKitURISchemeRequest* req, std::string body, const std::string& content_type,
             const std::optional<std::string>& csp) {
  // The body is moved to the heap so the GBytes can point at its buffer without a copy; the free
  // function deletes that string when the last reference to the bytes goes, which can be after
  // respond returns, because the stream still holds them.
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The length is known up front from the bytes, so the engine is told the exact body size.
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  // Every answer gets status 200, its content type, no-cache and, only when the serve result
  // carries one, a Content-Security-Policy header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // These drop only the references taken in this function; the request keeps what it needs for the
  // rest of the load.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Handler for the app scheme, with the ShellState passed in install_schemes as data. A URI outside
// the own origin ends as NOT_FOUND "unknown host", and a null path is looked up as the empty
// string.
void on_app_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* st = static_cast<ShellState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!is_own_origin(uri)) {
    finish_error(req, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(req);
  // Files come from st->assets with the manifest's security policy; an empty result becomes
  // NOT_FOUND "not found".
  auto r = assets::serve(st->assets, path ? path : "", manifest::security_policy());
  if (!r) {
    finish_error(req, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  respond(req, std::move(r->body), r->content_type, r->csp);
}

// What the pool thread needs: the checked local path and the content type picked on the main
// thread. The GTask owns it as task data and deletes it with the task.
struct AssetJob {
  std::string path;
  std::string type;
};

// Runs on a GTask pool thread. On success it returns a heap copy of the LocalFile. The destroy
// function closes the descriptor and deletes the copy, which covers a result that is never taken;
// on_asset_opened takes it instead.
void open_asset_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto opened = assets::open_local_asset(static_cast<AssetJob*>(data)->path);
  if (!opened.ok()) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", opened.error().c_str());
    return;
  }
  g_task_return_pointer(task, new assets::LocalFile(*opened), [](gpointer p) {
    auto* f = static_cast<assets::LocalFile*>(p);
    ::close(f->fd);
    delete f;
  });
}

// Main thread: answers the request with the opened file (read by the engine
// off the main loop) or the refusal.
void on_asset_opened(GObject*, GAsyncResult* res, gpointer user) {
  // user is the request reference taken in on_asset_request; each path below drops it once after
  // finishing the request.
  auto* req = WEBKIT_URI_SCHEME_REQUEST(user);
  GTask* task = G_TASK(res);
  GError* e = nullptr;
  auto* file = static_cast<assets::LocalFile*>(g_task_propagate_pointer(task, &e));
  if (!file) {
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    g_object_unref(req);
    return;
  }
  // The stream is made with close_fd TRUE, so closing it closes the descriptor.
  GInputStream* in = g_unix_input_stream_new(file->fd, TRUE);
  const auto size = static_cast<gint64>(file->size);
  delete file;  // the stream owns the descriptor now
  const auto* job = static_cast<AssetJob*>(g_task_get_task_data(task));
  webkit_uri_scheme_request_finish(req, in, size, job->type.c_str());
  g_object_unref(in);
  g_object_unref(req);
}

void on_asset_request(WebKitURISchemeRequest* req, gpointer) {
  // Local files are offered only to pages of the program's own origin.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  if (!view || !is_own_origin(webkit_web_view_get_uri(view))) {
    finish_error(req, G_IO_ERROR_PERMISSION_DENIED, "asset protocol not allowed for this page");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto local = assets::local_asset_path(path ? path : "");
  if (!local.error.empty()) {
    finish_error(req, G_IO_ERROR_PERMISSION_DENIED, local.error);
    return;
  }
  // Typed by the extension; a file without one is plain bytes.
  std::string name = local.path.substr(local.path.find_last_of('/') + 1);
  auto* job = new AssetJob{local.path, name.find('.') == std::string::npos ? "application/octet-stream"
                                                                             : assets::content_type("", local.path)};
  // Opened on a pool thread: the main loop never waits for the file system.
  GTask* task = g_task_new(nullptr, nullptr, on_asset_opened, g_object_ref(req));
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<AssetJob*>(p); });
  g_task_run_in_thread(task, open_asset_in_thread);
  // Only the local reference is dropped here; GTask keeps itself alive until on_asset_opened has
  // run.
  g_object_unref(task);
}

}  // namespace

// Both handlers get &st as data, so the ShellState must outlive the web context. The app scheme is
// marked secure and CORS-enabled; the asset scheme is marked secure only.
void install_schemes(ShellState& st) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(st.context);
  webkit_web_context_register_uri_scheme(st.context, manifest::kAppScheme, on_app_request, &st, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sm, manifest::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, manifest::kAppScheme);
  webkit_web_context_register_uri_scheme(st.context, manifest::kAssetScheme, on_asset_request, &st, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sm, manifest::kAssetScheme);
}

}  // namespace brivok
