// Web process extension: delivers loopback response bodies to the page as
// bytes. The program sends a page a user message (kMessage) with a channel id
// and the read end of a stream socket; what arrives there is handed to the
// page's bridge as Uint8Array pieces, `__BRIVOK__._bytes(id, piece)`, and
// the end as `_bytes(id, null)`. A piece holds everything that had arrived
// when it was read (up to kMaxPiece), so small events pass at once and large
// bodies go in large pieces. When the bridge no longer knows the channel (the
// page cancelled the body or went away) the socket is closed, which stops the
// program's transfer.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

constexpr const char* kMessage = "brivok-body-stream";
// Large enough that a body costs few calls, small enough that the engine's
// allocator reuses the pieces' memory instead of taking fresh pages (which
// halves the throughput of a large body here).
constexpr size_t kMaxPiece = 256u << 10;

std::string g_origin;  // pages of this origin only, "scheme://host"

bool own_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || g_origin.empty()) return false;
  std::string u = uri;
  return u == g_origin || u.rfind(g_origin + "/", 0) == 0;
}

// The script context of the page's top document (the bridge lives there).
JSCContext* top_context(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return webkit_frame_get_js_context(frame);
}

struct Stream {
  int fd = -1;
  gint64 channel = 0;
  GWeakRef page;
  // The script context of the document that asked: a later document of the
  // page (after a reload) has its own, and its channel ids start again.
  JSCContext* context = nullptr;
};

void end_stream(Stream* s) {
  if (s->fd >= 0) ::close(s->fd);
  g_weak_ref_clear(&s->page);
  if (s->context) g_object_unref(s->context);
  delete s;
}

// Calls the bridge with one piece (or null for the end); false when the page
// does not take it.
bool deliver(WebKitWebPage* page, gint64 channel, JSCContext* ctx, JSCValue* piece) {
  JSCValue* bridge = jsc_context_get_value(ctx, "__BRIVOK__");
  bool taken = false;
  if (jsc_value_is_object(bridge) && jsc_value_object_has_property(bridge, "_bytes")) {
    JSCValue* id = jsc_value_new_number(ctx, static_cast<double>(channel));
    JSCValue* r = jsc_value_object_invoke_method(bridge, "_bytes", JSC_TYPE_VALUE, id, JSC_TYPE_VALUE, piece,
                                                 G_TYPE_NONE);
    taken = r && jsc_value_is_boolean(r) && jsc_value_to_boolean(r);
    if (r) g_object_unref(r);
    g_object_unref(id);
  }
  jsc_context_clear_exception(ctx);
  g_object_unref(bridge);
  (void)page;
  return taken;
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&s->page));
  if (!page || !own_page(page)) {
    if (page) g_object_unref(page);
    end_stream(s);
    return G_SOURCE_REMOVE;
  }
  JSCContext* ctx = top_context(page);
  if (ctx != s->context) {
    g_object_unref(ctx);
    g_object_unref(page);
    end_stream(s);
    return G_SOURCE_REMOVE;
  }
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
  const size_t want = avail > 0 ? std::min(static_cast<size_t>(avail), kMaxPiece) : 1;
  // The page's own array is the read buffer: one copy from the socket.
  JSCValue* piece = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, want);
  gsize len = 0;
  void* buf = jsc_value_typed_array_get_data(piece, &len);
  ssize_t n = buf ? ::read(fd, buf, want) : -1;
  bool keep = true;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    // nothing after all
  } else if (n > 0) {
    if (static_cast<size_t>(n) < want) {
      JSCValue* whole = jsc_value_typed_array_get_buffer(piece);
      JSCValue* part = jsc_value_new_typed_array_with_buffer(whole, JSC_TYPED_ARRAY_UINT8, 0, n);
      g_object_unref(whole);
      g_object_unref(piece);
      piece = part;
    }
    keep = deliver(page, s->channel, ctx, piece);
  } else {
    // The end (or a broken socket: the program reports the failure itself).
    JSCValue* null = jsc_value_new_null(ctx);
    (void)deliver(page, s->channel, ctx, null);
    g_object_unref(null);
    keep = false;
  }
  g_object_unref(piece);
  g_object_unref(ctx);
  g_object_unref(page);
  if (keep) return G_SOURCE_CONTINUE;
  end_stream(s);
  return G_SOURCE_REMOVE;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(x)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate of our own
  if (fd < 0) return TRUE;
  if (!own_page(page) || !g_unix_set_fd_nonblocking(fd, TRUE, nullptr)) {
    ::close(fd);
    return TRUE;
  }
  auto* s = new Stream();
  s->fd = fd;
  g_variant_get(params, "(x)", &s->channel);
  g_weak_ref_init(&s->page, page);
  s->context = top_context(page);
  // Below the engine's own work (script tasks, rendering): the page reads
  // and draws between pieces, and what arrives meanwhile makes the next
  // piece larger.
  GSource* src = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_priority(src, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_readable)), s, nullptr);
  g_source_attach(src, nullptr);
  g_source_unref(src);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* v = const_cast<GVariant*>(user_data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) g_origin = g_variant_get_string(v, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
