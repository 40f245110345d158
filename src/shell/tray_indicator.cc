// shell/tray_indicator.cc — the application indicator with a stand-in tray icon of our own.
#include "shell/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace velgrove::shell {
namespace {

struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void show_menu(AppIndicator* indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_activate(GtkStatusIcon*, gpointer indicator) { show_menu(APP_INDICATOR(indicator)); }

void on_popup_menu(GtkStatusIcon*, guint, guint32, gpointer indicator) { show_menu(APP_INDICATOR(indicator)); }

void follow_status(AppIndicator* indicator, const gchar*, gpointer icon) {
  gtk_status_icon_set_visible(GTK_STATUS_ICON(icon),
                              app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

// Made by the indicator when no StatusNotifier host is there. Unlike the library's own, this icon is
// never renamed once it exists.
GtkStatusIcon* make_stand_in(AppIndicator* indicator) {
  const gchar* image = app_indicator_get_icon(indicator);
  GtkStatusIcon* icon = image && g_path_is_absolute(image) ? gtk_status_icon_new_from_file(image)
                                                           : gtk_status_icon_new_from_icon_name(image ? image : "");
  if (const gchar* title = app_indicator_get_title(indicator)) gtk_status_icon_set_title(icon, title);
  g_signal_connect(icon, "activate", G_CALLBACK(on_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), indicator);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(follow_status), icon);
  follow_status(indicator, nullptr, icon);
  return icon;
}

// A StatusNotifier host appeared: the indicator shows there, the stand-in goes.
void drop_stand_in(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(indicator, icon);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

GType tray_indicator_type() {
  static GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VelgroveTrayIndicator", sizeof(TrayIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = make_stand_in;
        indicator_class->unfallback = drop_stand_in;
      },
      sizeof(TrayIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

AppIndicator* new_tray_indicator(const char* id, const char* icon_path) {
  return APP_INDICATOR(g_object_new(tray_indicator_type(), "id", id, "category", "ApplicationStatus", "icon-name",
                                    icon_path, nullptr));
}

}  // namespace velgrove::shell
