// shell/display_loss.cc — the process-wide Xlib handler of broken connections.
#include "shell/display_loss.h"

#include <gdk/gdk.h>
#include <unistd.h>

#include <mutex>

// Last: Xlib's macros (None, Status, Bool) clash with names in other headers.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace velgrove::shell {
namespace {

std::function<void()>* g_on_lost = nullptr;  // set once, never freed: worker threads may still call it

[[noreturn]] void hand_over() {
  (*g_on_lost)();
  for (;;) ::pause();  // the process ends elsewhere; Xlib must not get control back
}

int on_io_error(Display* /*display*/) { hand_over(); }

// Xlib calls this for the toolkit's display instead of exit(1) should a handler installed later
// return rather than pass the break on.
void on_io_error_exit(Display* /*display*/, void* /*data*/) { hand_over(); }

}  // namespace

void route_display_loss(std::function<void()> on_lost) {
  static std::once_flag once;
  std::call_once(once, [&] {
    g_on_lost = new std::function<void()>(std::move(on_lost));
    XSetIOErrorHandler(on_io_error);
    GdkDisplay* toolkit = gdk_display_get_default();
    if (toolkit != nullptr && GDK_IS_X11_DISPLAY(toolkit)) {
      XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(toolkit), on_io_error_exit, nullptr);
    }
  });
}

}  // namespace velgrove::shell
