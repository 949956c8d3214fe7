#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace zelvo::shell {

enum class DropPhase { enter, over, drop, leave };
// The phase's name for the page: "enter", "over", "drop" or "leave".
std::string_view drop_phase_name(DropPhase phase);

struct DropEvent {
  DropPhase phase;
  std::vector<std::string> paths;  // absolute paths; empty for over and leave
};
using DropSink = std::function<void(const DropEvent&)>;

// Takes file drags over the web view away from WebKit (which would navigate to the file) and
// reports them to `sink`. Drags that carry no file list are left to WebKit.
class DropTarget {
 public:
  DropTarget(GtkWidget* view, DropSink sink);
  ~DropTarget();
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

  // What the GTK handlers report, given the drag's uri list; the test build drives them too.
  void entered(const std::vector<std::string>& uris);
  void moved();
  void dropped(const std::vector<std::string>& uris);
  void left();

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                      gpointer);
  static gboolean on_leave_settled(gpointer);
  void cancel_pending_leave();

  GtkWidget* view_;
  DropSink sink_;
  std::vector<gulong> handlers_;
  bool tracking_ = false;      // a file drag is over the view
  bool entered_ = false;       // "enter" has been reported for it
  bool drop_pending_ = false;  // dropped, waiting for its data
  int data_requests_ = 0;      // our gtk_drag_get_data calls not yet answered
  guint leave_source_ = 0;
};

}  // namespace zelvo::shell
