/* A small GTK window for the browser-address tests: a text field holding argv[1] has the keyboard
 * focus, another field above it holds an address that must not be chosen. Prints "ready" once
 * the focus is in place, then runs until killed. Its accessibility goes over the session bus. */
#include <gtk/gtk.h>
#include <stdio.h>

static gboolean report_ready(gpointer entry) {
  if (!gtk_widget_has_focus(GTK_WIDGET(entry))) return TRUE; /* not yet: ask again */
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 2 ? argv[2] : "Probe Browser");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* other = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(other), "http://not-focused.example/");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argc > 1 ? argv[1] : "");
  gtk_container_add(GTK_CONTAINER(box), other);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  g_timeout_add(100, report_ready, entry);
  gtk_main();
  return 0;
}
