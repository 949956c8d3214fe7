// Test helper: another application's window that takes any drop, as a chat or a file manager
// would. Shows itself at a point of the screen, prints "shown", then, for the first drop, each
// target the drag offers ("target T") and the URIs it hands over ("uri U"), and ends.
//
//   drop_window X Y
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

namespace {

constexpr int kSize = 300;

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
    std::printf("target %s\n", name);
    g_free(name);
  }
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
             guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) std::printf("uri %s\n", *uri);
  g_strfreev(uris);
  std::puts("dropped");
  std::fflush(stdout);
  gtk_drag_finish(context, TRUE, FALSE, time);
  gtk_main_quit();
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean say_shown(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("shown");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: drop_window X Y\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drop window");
  gtk_window_set_default_size(GTK_WINDOW(window), kSize, kSize);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  // Any target: what the drag offers is what the test checks.
  gtk_drag_dest_set(window, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(window, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_data), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(say_shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
