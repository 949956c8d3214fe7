// Test helper: drags one file, as a file manager would, from its own window onto a point of
// the screen, moving the real pointer with XTest. Used by the GUI tests under Xvfb.
//
//   drag_source PATH TARGET_X TARGET_Y
#include <cstdlib>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

constexpr int kSourceX = 1300;
constexpr int kSourceY = 100;
constexpr int kSteps = 24;

// State shared by the timer callbacks and provide_uri. It lives on main's stack, which holds
// because gtk_main returns only after the last timer quits it.
struct Drag {
  std::string uri;
  int target_x;
  int target_y;
  int step = 0;
  Display* display = nullptr;
};

void move_to(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XFlush(display);
}

// Keeps the main loop running 1.5 s after the release, since the target asks for the data only
// then and provide_uri answers from that loop.
gboolean release_and_quit(gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  XTestFakeButtonEvent(drag->display, 1, False, 0);
  XFlush(drag->display);
  g_timeout_add(
      1500,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return G_SOURCE_REMOVE;
}

// Runs every 40 ms until it returns G_SOURCE_REMOVE. Multiplying before dividing keeps the integer
// steps even: for a target_x of 400, step 12 gives 1350 + (-950 * 12) / 24 = 875, while step /
// kSteps alone would be 0 there.
gboolean step_towards_target(gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  const int start_x = kSourceX + 50;
  const int start_y = kSourceY + 50;
  ++drag->step;
  const int x = start_x + (drag->target_x - start_x) * drag->step / kSteps;
  const int y = start_y + (drag->target_y - start_y) * drag->step / kSteps;
  move_to(drag->display, x, y);
  if (drag->step < kSteps + 6) return G_SOURCE_CONTINUE;  // a few moves over the target too
  g_timeout_add(300, release_and_quit, drag);
  return G_SOURCE_REMOVE;
}

// The pointer must be over the middle of the 100x100 source window before the button goes down, or
// GTK starts no drag from it.
gboolean press_on_source(gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  move_to(drag->display, kSourceX + 50, kSourceY + 50);
  XTestFakeButtonEvent(drag->display, 1, True, 0);
  XFlush(drag->display);
  g_timeout_add(40, step_towards_target, drag);
  return G_SOURCE_REMOVE;
}

// Called when the drop target requests the data; the list must end in a null pointer.
void provide_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint,
                 gpointer data) {
  const auto* drag = static_cast<const Drag*>(data);
  gchar* uris[] = {const_cast<gchar*>(drag->uri.c_str()), nullptr};
  gtk_selection_data_set_uris(selection, uris);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Counted after gtk_init, which removes the options it handles from argv.
  if (argc != 4) return 2;
  // Gives null for a path that is not absolute.
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (uri == nullptr) return 2;
  Drag drag{uri, std::atoi(argv[2]), std::atoi(argv[3])};
  g_free(uri);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_window_move(GTK_WINDOW(window), kSourceX, kSourceY);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  GtkTargetEntry uri_list = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(provide_uri), &drag);
  gtk_widget_show_all(window);
  drag.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Leaves the window half a second to appear before the press; each callback then schedules the
  // next.
  g_timeout_add(500, press_on_source, &drag);
  gtk_main();
  return 0;
}
