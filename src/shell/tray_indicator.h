// shell/tray_indicator.h — the tray icon: a StatusNotifier item, or an icon in an XEmbed tray where no
// StatusNotifier host runs; main thread only.
#pragma once

typedef struct _AppIndicator AppIndicator;

namespace velgrove::shell {

// An application indicator for `id` showing the image file `icon_path`. Where only an XEmbed tray runs,
// it stands in a tray icon of its own that shows the indicator's menu on either click: the library's own
// stand-in renames its icon after it is in the tray, which remaps it and leaves GDK thawing a window it
// never froze (a Gdk-CRITICAL on every start).
AppIndicator* new_tray_indicator(const char* id, const char* icon_path);

}  // namespace velgrove::shell
