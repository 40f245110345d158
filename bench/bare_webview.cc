// bare_webview — the yardstick of bench/idle-cost: a plain WebKitGTK 4.1 window of the program's size showing a
// static one-line page, with nothing of ours in it. It prints "LOADED" once the page has loaded.
// Usage: bare_webview [--no-compositing]   (--no-compositing: WebKit's hardware-acceleration policy "never")
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("LOADED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool no_compositing = argc > 1 && std::strcmp(argv[1], "--no-compositing") == 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webview: cannot open the display\n", stderr);
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 700);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (no_compositing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<!doctype html><html><body><p>A static page.</p></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
