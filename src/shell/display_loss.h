// shell/display_loss.h — hands a broken connection to the X display to the program instead of letting
// the toolkit end the process on the spot; any thread.
#pragma once

#include <functional>

namespace velgrove::shell {

// Installs, once, the process-wide handler of broken X connections: from then on `on_lost` runs on the
// thread that found a connection broken (the toolkit's on the main thread, a worker's own elsewhere)
// and must see to it that the process ends; that thread never returns into Xlib, which would end the
// process at once. Call after the toolkit has opened its display and before workers start: code that
// handles breaks of its own connections (the input listener) installs its handler later and passes
// every other connection on to this one. The toolkit's own display also hands its break over should a
// handler installed later return instead of passing it on.
void route_display_loss(std::function<void()> on_lost);

}  // namespace velgrove::shell
