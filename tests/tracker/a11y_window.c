/* A small GTK window for the browser-address tests, laid out as a browser's accessibility tree
 * shows it. Usage: a11y_window <text> [<layout>]. Every layout has an unfocused address field
 * holding an address that must not be chosen; the focused element holds <text>:
 *   address-bar     (default) a one-line editable field of the window's own interface;
 *   note            a multi-line text field of the window's own interface;
 *   page-paragraph  a paragraph inside a web page at PAGE_URL;
 *   page-field      a one-line field inside that page;
 *   frame-paragraph a paragraph inside a frame (at FRAME_URL) inside that page.
 * Prints "ready" once the focus is in place, then runs until killed. Its accessibility goes
 * over the session bus. */
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

#define PAGE_URL "https://Page.Example:8443/inbox?id=7"
#define FRAME_URL "https://frame.example/embed"

/* A box whose accessible is a web document with an address, as a browser's page is. */
typedef struct {
  GtkContainerAccessible parent;
} PageAccessible;
typedef struct {
  GtkContainerAccessibleClass parent_class;
} PageAccessibleClass;

static const gchar* page_attribute_value(AtkDocument* doc, const gchar* name) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(doc));
  if (widget == NULL || g_strcmp0(name, "DocURL") != 0) return NULL;
  return g_object_get_data(G_OBJECT(widget), "doc-url");
}

static void page_document_init(AtkDocumentIface* iface) {
  iface->get_document_attribute_value = page_attribute_value;
}

G_DEFINE_TYPE_WITH_CODE(PageAccessible, page_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_DOCUMENT, page_document_init))

static void page_accessible_initialize(AtkObject* obj, gpointer data) {
  ATK_OBJECT_CLASS(page_accessible_parent_class)->initialize(obj, data);
  atk_object_set_role(obj, ATK_ROLE_DOCUMENT_WEB);
}
static void page_accessible_class_init(PageAccessibleClass* klass) {
  ATK_OBJECT_CLASS(klass)->initialize = page_accessible_initialize;
}
static void page_accessible_init(PageAccessible* self) { (void)self; }

typedef struct {
  GtkBox parent;
} Page;
typedef struct {
  GtkBoxClass parent_class;
} PageClass;
G_DEFINE_TYPE(Page, page, GTK_TYPE_BOX)
static void page_class_init(PageClass* klass) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), page_accessible_get_type());
}
static void page_init(Page* self) {
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
}

static GtkWidget* page_new(const char* url) {
  GtkWidget* page = g_object_new(page_get_type(), NULL);
  g_object_set_data_full(G_OBJECT(page), "doc-url", g_strdup(url), g_free);
  return page;
}

static GtkWidget* paragraph_new(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_can_focus(label, TRUE);
  atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_PARAGRAPH);
  return label;
}

static GtkWidget* field_new(const char* text) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  return entry;
}

static gboolean report_ready(gpointer focus) {
  if (!gtk_widget_has_focus(GTK_WIDGET(focus))) return TRUE; /* not yet: ask again */
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* text = argc > 1 ? argv[1] : "";
  const char* layout = argc > 2 ? argv[2] : "address-bar";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Probe Browser");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(box), field_new("http://not-focused.example/"));
  GtkWidget* focus = NULL;
  if (strcmp(layout, "note") == 0) {
    focus = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(focus)), text, -1);
    gtk_container_add(GTK_CONTAINER(box), focus);
  } else if (strncmp(layout, "page-", 5) == 0 || strcmp(layout, "frame-paragraph") == 0) {
    GtkWidget* page = page_new(PAGE_URL);
    GtkWidget* holder = page;
    if (strcmp(layout, "frame-paragraph") == 0) {
      holder = page_new(FRAME_URL);
      gtk_container_add(GTK_CONTAINER(page), holder);
    }
    focus = strcmp(layout, "page-field") == 0 ? field_new(text) : paragraph_new(text);
    gtk_container_add(GTK_CONTAINER(holder), focus);
    gtk_container_add(GTK_CONTAINER(box), page);
  } else {
    focus = field_new(text);
    gtk_container_add(GTK_CONTAINER(box), focus);
  }
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(focus);
  g_timeout_add(100, report_ready, focus);
  gtk_main();
  return 0;
}
