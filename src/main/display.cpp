#include "main/display.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/single_instance.hpp"

// Last: Xlib's macros (None, Status, Bool) would stand in for names above.
#include <gdk/gdkx.h>

namespace brivok {

namespace {

XIOErrorHandler g_toolkit_io_error = nullptr;

int on_display_lost(Display* display) {
  platform::SingleInstance::release_current();
  // The toolkit's handler ends the process; Xlib ends it when a handler returns.
  return g_toolkit_io_error ? g_toolkit_io_error(display) : 0;
}

}  // namespace

std::string instance_answer() {
  GdkDisplay* display = gdk_display_get_default();
  std::string name = display ? gdk_display_get_name(display) : "";
  std::string xauthority;
  if (display && GDK_IS_X11_DISPLAY(display))
    if (const char* x = std::getenv("XAUTHORITY")) xauthority = x;
  return platform::encode_instance_answer(static_cast<long>(::getpid()), name, xauthority);
}

void release_instance_when_display_is_lost() {
  if (!std::getenv("DISPLAY")) return;
  // The toolkit installs its handlers when its X11 display class is first
  // used, as it opens the display; used here first, so that this one, which
  // ends in the toolkit's, is in place while the display opens.
  g_type_class_ref(GDK_TYPE_X11_DISPLAY);
  g_toolkit_io_error = XSetIOErrorHandler(on_display_lost);
}

}  // namespace brivok
