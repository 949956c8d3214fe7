#pragma once

#include <expected>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace zelvo::shell {

// A finished animation handed to another application: by the clipboard, or dragged out of the
// window. The caller has checked that an export of this window wrote it.

// Puts the file on the clipboard as a file (a URI list, and a file manager's copied file) and
// as the image itself (its GIF or PNG bytes, read now). A French text when it cannot be read.
std::expected<void, std::string> copy_file_to_clipboard(const std::string& path);

// Drags of a file out of the web view, started by the page while the pointer's button is held.
// The drag offers the file's URI list and nothing else; WebKit's own drags are left alone.
class FileDragOut {
 public:
  explicit FileDragOut(GtkWidget* view);
  ~FileDragOut();
  FileDragOut(const FileDragOut&) = delete;
  FileDragOut& operator=(const FileDragOut&) = delete;

  // Starts dragging `path` from where the pointer is; a French text when no drag can start.
  std::expected<void, std::string> begin(const std::string& path);

 private:
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer);
  static void on_end(GtkWidget*, GdkDragContext*, gpointer);

  GtkWidget* view_;
  std::vector<gulong> handlers_;
  GdkDragContext* drag_ = nullptr;  // the drag this object started, until it ends
  std::string uri_;
};

}  // namespace zelvo::shell
