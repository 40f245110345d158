// shell/display_loss.cc — the process-wide Xlib handler of broken connections.
#include "shell/display_loss.h"

#include <unistd.h>

#include <mutex>

#include <X11/Xlib.h>

namespace velgrove::shell {
namespace {

std::function<void()>* g_on_lost = nullptr;  // set once, never freed: worker threads may still call it

int on_io_error(Display* /*display*/) {
  (*g_on_lost)();
  for (;;) ::pause();  // the process ends elsewhere; Xlib must not get control back
}

}  // namespace

void route_display_loss(std::function<void()> on_lost) {
  static std::once_flag once;
  std::call_once(once, [&] {
    g_on_lost = new std::function<void()>(std::move(on_lost));
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace velgrove::shell
