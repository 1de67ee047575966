// Kept out of the unity batches: Xlib's macros (Status, None, Bool) clash with our names.
#include <gdk/gdkx.h>

#include "platform/gtk/web_context_gtk.h"

namespace kolm::platform {

bool XServerWithoutDri(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int opcode = 0, event = 0, error = 0;
  return !XQueryExtension(x, "DRI3", &opcode, &event, &error) &&
         !XQueryExtension(x, "DRI2", &opcode, &event, &error);
}

}  // namespace kolm::platform
