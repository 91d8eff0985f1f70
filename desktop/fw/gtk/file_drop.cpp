/*
 * Turns GTK's drag signals on a web view into page events. The first motion of a file drag asks
 * for the URI list; its arrival fills the paths and sends the enter event, and motions after that
 * send drag-over. A drop sends the paths at once or, when they have not come yet, leaves that to
 * the data handler. The handlers share the flags, position and paths, which `reset` clears when a
 * drag ends.
 */
#include "fw/gtk/file_drop.hpp"

#include "fw/gtk/x11_window.hpp"
#include "fw/page_bridge.hpp"

namespace fw::gtk {
namespace {

bool offers_uri_list(GdkDragContext* ctx) {
  // Atoms are interned, so equal names compare as equal pointers.
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

}  // namespace

// A pending idle call holds `this`, so it must not outlive the object.
FileDrop::~FileDrop() {
  if (leave_source_) g_source_remove(leave_source_);
}

// The handlers get a bare `this` and are not disconnected here, so the object must outlive the
// view's signals.
void FileDrop::attach(WebKitWebView* view, Emit emit) {
  emit_ = std::move(emit);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), this);
}

void FileDrop::reset() {
  active_ = entered_ = have_data_ = want_drop_ = false;
  paths_.clear();
  if (leave_source_) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
}

gboolean FileDrop::on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, FileDrop* self) {
  if (!self->active_ && !offers_uri_list(ctx)) return FALSE;  // not files: the web view's own
  // A motion after a leave means the drag is still here, so the pending end is called off.
  if (self->leave_source_) {
    g_source_remove(self->leave_source_);
    self->leave_source_ = 0;
  }
  const int s = scale_of(w);
  // With a scale of 2, a pointer at 100, 40 is reported as 200, 80.
  self->pos_ = {x * s, y * s};
  if (!self->active_) {
    self->active_ = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (self->entered_) {
    self->emit_("pelno://drag-over", {{"position", {{"x", self->pos_.x}, {"y", self->pos_.y}}}});
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDrop::on_leave(GtkWidget* w, GdkDragContext*, guint, FileDrop* self) {
  if (!self->active_) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  // GTK sends a leave right before every drop: wait a turn to tell them apart.
  if (self->leave_source_) g_source_remove(self->leave_source_);
  self->leave_source_ = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* me = static_cast<FileDrop*>(p);
        me->leave_source_ = 0;
        // Read before `reset` clears it: a page that was sent no enter gets no leave either.
        bool entered = me->entered_;
        me->reset();
        if (entered) me->emit_("pelno://drag-leave", Json());
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean FileDrop::on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, FileDrop* self) {
  if (!self->active_) return FALSE;
  // Otherwise the leave's idle call would wipe the state while the drop still waits for its data.
  if (self->leave_source_) {
    g_source_remove(self->leave_source_);
    self->leave_source_ = 0;
  }
  const int s = scale_of(w);
  self->pos_ = {x * s, y * s};
  if (self->have_data_) {
    self->emit_("pelno://drag-drop", bridge::drop_payload(self->paths_, {{"x", self->pos_.x}, {"y", self->pos_.y}}));
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    self->reset();
  } else {
    self->want_drop_ = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  return TRUE;
}

void FileDrop::on_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                guint time, FileDrop* self) {
  if (!self->active_) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint len = gtk_selection_data_get_length(data);
  std::string text = (bytes && len > 0) ? std::string(reinterpret_cast<const char*>(bytes), len) : std::string();
  self->paths_ = bridge::paths_from_uri_list(text);
  self->have_data_ = true;
  const Json position = {{"x", self->pos_.x}, {"y", self->pos_.y}};
  // A quick drop can come before the data; the page still gets its enter first, then the drop.
  if (!self->entered_) {
    self->entered_ = true;
    self->emit_("pelno://drag-enter", bridge::drop_payload(self->paths_, position));
  }
  if (self->want_drop_) {
    self->emit_("pelno://drag-drop", bridge::drop_payload(self->paths_, position));
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    self->reset();
  }
}

}  // namespace fw::gtk
