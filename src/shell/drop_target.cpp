/*
 * Turns GTK's drag signals on the view into enter, over, drop and leave events for the sink. The
 * file list arrives asynchronously: on_motion and on_drop ask for it, and on_data reports enter or
 * drop once it comes. `data_requests_` tells these answers from those the view asked for itself. A
 * leave is held back in an idle callback until it is clear that no drop or further motion follows.
 * All handlers share the state flags and reach the object through their user data.
 */
#include "shell/drop_target.hpp"

#include "shell/glib_ptr.hpp"

namespace zelvo::shell {
namespace {

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_files(GdkDragContext* context) {
  // The list belongs to the drag context and must not be freed here.
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

std::vector<std::string> paths_of(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  return paths;
}

std::vector<std::string> uris_of(GtkSelectionData* data) {
  std::vector<std::string> uris;
  // Null when the selection holds no URIs; the loop and g_strfreev both accept that.
  gchar** list = gtk_selection_data_get_uris(data);
  for (gchar** uri = list; uri != nullptr && *uri != nullptr; ++uri) uris.emplace_back(*uri);
  g_strfreev(list);
  return uris;
}

}  // namespace

std::string_view drop_phase_name(DropPhase phase) {
  switch (phase) {
    case DropPhase::enter:
      return "enter";
    case DropPhase::over:
      return "over";
    case DropPhase::drop:
      return "drop";
    case DropPhase::leave:
      return "leave";
  }
  return {};
}

DropTarget::DropTarget(GtkWidget* view, DropSink sink) : view_(view), sink_(std::move(sink)) {
  // The handlers keep a bare `this`, so the object must stay at its address and disconnect them
  // before it goes.
  handlers_.push_back(g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this));
  handlers_.push_back(g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this));
  handlers_.push_back(g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this));
  handlers_.push_back(g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this));
}

DropTarget::~DropTarget() {
  // The idle callback holds `this` too and must not fire after destruction. `view_` must still be
  // alive for the disconnects.
  cancel_pending_leave();
  for (gulong id : handlers_) g_signal_handler_disconnect(view_, id);
}

void DropTarget::entered(const std::vector<std::string>& uris) {
  sink_({DropPhase::enter, paths_of(uris)});
}

void DropTarget::moved() {
  sink_({DropPhase::over, {}});
}

void DropTarget::dropped(const std::vector<std::string>& uris) {
  sink_({DropPhase::drop, paths_of(uris)});
}

void DropTarget::left() {
  sink_({DropPhase::leave, {}});
}

void DropTarget::cancel_pending_leave() {
  if (leave_source_ != 0) g_source_remove(leave_source_);
  leave_source_ = 0;
}

gboolean DropTarget::on_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                               gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  if (!self->tracking_ && !offers_files(context)) return FALSE;
  // The pointer may come back before the leave has settled; the same drag then goes on, without a
  // second enter.
  self->cancel_pending_leave();
  if (!self->tracking_) {
    // "enter" waits for the paths, which arrive in drag-data-received.
    self->tracking_ = true;
    self->entered_ = false;
    self->drop_pending_ = false;
    // Counted before the request, so that on_data recognises the answer as ours whenever it
    // arrives.
    ++self->data_requests_;
    gtk_drag_get_data(view, context, uri_list_atom(), time);
  } else if (self->entered_) {
    // Motion before the file list arrives is not reported, so over does not come ahead of enter.
    self->moved();
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // TRUE marks the view as a drop site and ends the emission, so WebKit's own motion handler does
  // not run.
  return TRUE;
}

void DropTarget::on_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  if (!self->tracking_) return;
  // drag-leave has no return value to claim it with, so the emission is stopped by name.
  g_signal_stop_emission_by_name(view, "drag-leave");
  // GTK sends drag-leave just before drag-drop too: report it only if no drop follows.
  self->cancel_pending_leave();
  self->leave_source_ = g_idle_add(on_leave_settled, self);
}

gboolean DropTarget::on_leave_settled(gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  // The source ends with this call; keeping its id would make cancel_pending_leave remove a source
  // that no longer exists.
  self->leave_source_ = 0;
  // Saved before the reset. A drag that left before its file list came has reported no enter, so
  // it gets no leave either.
  const bool report = self->entered_;
  self->tracking_ = false;
  self->entered_ = false;
  if (report) self->left();
  return G_SOURCE_REMOVE;
}

gboolean DropTarget::on_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                             gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  if (!self->tracking_ && !offers_files(context)) return FALSE;
  self->cancel_pending_leave();
  // Set again because a drop can come after a leave has settled; on_data then reports enter before
  // drop.
  self->tracking_ = true;
  self->drop_pending_ = true;
  ++self->data_requests_;
  gtk_drag_get_data(view, context, uri_list_atom(), time);
  return TRUE;
}

void DropTarget::on_data(GtkWidget* view, GdkDragContext* context, gint, gint,
                         GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  if (self->data_requests_ == 0) return;  // WebKit's own request
  --self->data_requests_;
  // WebKit must never see our data: it would load the dropped file in place of the page.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  const std::vector<std::string> uris = uris_of(selection);
  // An answer that comes after the leave has settled finds `tracking_` false and reports nothing.
  if (!self->entered_ && self->tracking_) {
    self->entered_ = true;
    self->entered(uris);
  }
  // If the drop comes while the motion's request is still open, the count is 2: the first answer
  // brings it to 1 and reports enter, the second brings it to 0 and reports the drop. The drag is
  // thus finished once, after its last answer.
  if (self->drop_pending_ && self->data_requests_ == 0) {
    self->tracking_ = false;
    self->entered_ = false;
    self->drop_pending_ = false;
    self->dropped(uris);
    // Success, but without deletion: the source keeps its files.
    gtk_drag_finish(context, TRUE, FALSE, time);
  }
}

}  // namespace zelvo::shell
