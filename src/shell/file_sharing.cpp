/*
 * Hands a finished file to other applications by clipboard or by drag, in both cases starting from
 * the file URI that uri_of makes. Copying loads the file at once and leaves a heap-held
 * ClipboardFile with GTK, which calls answer_clipboard at each paste and forget_clipboard when the
 * contents are replaced. Dragging keeps its state in FileDragOut instead: begin records the drag
 * context and URI, on_data_get answers the drop from them, and on_end clears them. Failures come
 * back as message texts.
 */
#include "shell/file_sharing.hpp"

#include <memory>

#include "shell/glib_ptr.hpp"
#include "shell/messages.hpp"

namespace zelvo::shell {
namespace {

// GTK passes these numbers back as `info`, so answer_clipboard can tell which target was asked
// for; they must stay distinct.
constexpr guint kUriList = 0;
constexpr guint kCopiedFiles = 1;
constexpr guint kImage = 2;
constexpr int kDragIconSize = 96;

// What the clipboard hands out until another owner takes it.
struct ClipboardFile {
  std::string uri;
  // Empty when the signature is not recognised; the image target is then not offered.
  std::string image_type;
  GBytes* image = nullptr;
  // `image` is still null when loading the file failed.
  ~ClipboardFile() {
    if (image != nullptr) g_bytes_unref(image);
  }
};

// The type of an animation's bytes, by their signature; APNG is a PNG to every reader.
std::string image_type_of(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Eight bytes cover the longest signature; a shorter file gives a shorter view, which simply
  // fails to match.
  const std::string_view head(data, size < 8 ? size : 8);
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  return {};
}

void answer_clipboard(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* file = static_cast<ClipboardFile*>(data);
  if (info == kUriList) {
    gchar* uris[] = {const_cast<gchar*>(file->uri.c_str()), nullptr};
    gtk_selection_data_set_uris(selection, uris);
  } else if (info == kCopiedFiles) {
    // GNOME's file managers paste a file from this one.
    const std::string copied = "copy\n" + file->uri;
    // Echoing the requested target labels the reply with the type asked for; 8 is the bits per
    // unit, so the length counts bytes.
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(copied.data()),
                           static_cast<gint>(copied.size()));
  } else if (info == kImage) {
    gsize size = 0;
    const auto* bytes = static_cast<const guchar*>(g_bytes_get_data(file->image, &size));
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8, bytes,
                           static_cast<gint>(size));
  }
}

void forget_clipboard(GtkClipboard*, gpointer data) {
  delete static_cast<ClipboardFile*>(data);
}

std::expected<std::string, std::string> uri_of(const std::string& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return std::unexpected(messages::kShareFailed);
  return std::string(uri.get());
}

}  // namespace

std::expected<void, std::string> copy_file_to_clipboard(const std::string& path) {
  auto uri = uri_of(path);
  if (!uri) return std::unexpected(uri.error());
  auto file = std::make_unique<ClipboardFile>();
  file->uri = std::move(*uri);
  GObjectPtr<GFile> source(g_file_new_for_path(path.c_str()));
  GErrorSlot error;
  // Read now, so the image can still be pasted after the file changes or goes; the URI targets
  // still depend on the file.
  file->image = g_file_load_bytes(source.get(), nullptr, nullptr, error.out());
  if (file->image == nullptr) return std::unexpected(messages::copy_failed(error.message()));
  file->image_type = image_type_of(file->image);

  std::vector<GtkTargetEntry> targets = {
      {const_cast<gchar*>("text/uri-list"), 0, kUriList},
      {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kCopiedFiles},
  };
  // The entry borrows the string inside the heap object, which release() below does not move.
  if (!file->image_type.empty()) targets.push_back({file->image_type.data(), 0, kImage});
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  ClipboardFile* owned = file.release();
  // On success the clipboard owns `owned` and frees it with forget_clipboard.
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()),
                                   answer_clipboard, forget_clipboard, owned)) {
    // GTK ignores both callbacks when the call fails, so forget_clipboard will not run.
    delete owned;
    return std::unexpected(messages::copy_failed(""));
  }
  return {};
}

FileDragOut::FileDragOut(GtkWidget* view) : view_(view) {
  handlers_.push_back(g_signal_connect(view, "drag-data-get", G_CALLBACK(on_data_get), this));
  handlers_.push_back(g_signal_connect(view, "drag-end", G_CALLBACK(on_end), this));
}

FileDragOut::~FileDragOut() {
  // `view_` must still be alive here; a handler left connected would be called with a dangling
  // `this`.
  for (gulong id : handlers_) g_signal_handler_disconnect(view_, id);
}

std::expected<void, std::string> FileDragOut::begin(const std::string& path) {
  auto uri = uri_of(path);
  if (!uri) return std::unexpected(uri.error());
  const GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, kUriList};
  GtkTargetList* targets = gtk_target_list_new(&target, 1);
  // The pointer's button is still down from the press the page saw: the drag takes over from it.
  GdkDragContext* drag = gtk_drag_begin_with_coordinates(view_, targets, GDK_ACTION_COPY,
                                                         GDK_BUTTON_PRIMARY, nullptr, -1, -1);
  // The drag holds its own reference to the list, so ours goes whether or not it started.
  gtk_target_list_unref(targets);
  if (drag == nullptr) return std::unexpected(messages::kDragFailed);
  // The animation's first image under the pointer, small; GTK's own icon when it cannot be read.
  GObjectPtr<GdkPixbuf> icon(
      gdk_pixbuf_new_from_file_at_scale(path.c_str(), kDragIconSize, kDragIconSize, TRUE, nullptr));
  // The hot spot is the middle of the 96-pixel box, (48, 48).
  if (icon) gtk_drag_set_icon_pixbuf(drag, icon.get(), kDragIconSize / 2, kDragIconSize / 2);
  // Kept only to compare with the context each signal brings; no reference is taken.
  drag_ = drag;
  uri_ = std::move(*uri);
  return {};
}

void FileDragOut::on_data_get(GtkWidget* view, GdkDragContext* context, GtkSelectionData* selection,
                              guint, guint, gpointer data) {
  auto* self = static_cast<FileDragOut*>(data);
  if (context != self->drag_) return;  // WebKit's own drag
  // Otherwise WebKit's own handler would run next and could replace the answer.
  g_signal_stop_emission_by_name(view, "drag-data-get");
  gchar* uris[] = {self->uri_.data(), nullptr};
  gtk_selection_data_set_uris(selection, uris);
}

void FileDragOut::on_end(GtkWidget*, GdkDragContext* context, gpointer data) {
  auto* self = static_cast<FileDragOut*>(data);
  if (context != self->drag_) return;
  // Forgotten at once, since a later WebKit drag could get a context at the same address.
  self->drag_ = nullptr;
  self->uri_.clear();
}

}  // namespace zelvo::shell
