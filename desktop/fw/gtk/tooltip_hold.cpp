/*
 * Keeps a widget's tooltip down by remembering a pointer position and answering tooltip queries
 * with nothing while the hold lasts. A press or hold_at_pointer() starts the hold, and the first
 * motion to another whole pixel ends it.
 */
#include "fw/gtk/tooltip_hold.hpp"

#include <cmath>

namespace fw::gtk {

void TooltipHold::attach(GtkWidget* view) {
  view_ = view;
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query), this);
}

void TooltipHold::hold_at_pointer() {
  if (!view_) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  hold(x, y);
}

void TooltipHold::hold(double x_root, double y_root) {
  held_ = true;
  held_x_ = std::lround(x_root);
  held_y_ = std::lround(y_root);
  // The hold is already set here, so the new query meets it in on_query.
  if (view_) gtk_widget_trigger_tooltip_query(view_);
}

gboolean TooltipHold::on_press(GtkWidget*, GdkEventButton* e, TooltipHold* self) {
  self->hold(e->x_root, e->y_root);
  return FALSE;
}

gboolean TooltipHold::on_motion(GtkWidget*, GdkEventMotion* e, TooltipHold* self) {
  // Both sides are rounded, so a drift from 100.2 to 100.4 keeps the hold.
  if (self->held_ && (std::lround(e->x_root) != self->held_x_ || std::lround(e->y_root) != self->held_y_))
    self->held_ = false;
  return FALSE;
}

// Runs before WebKit's own answer, which gives the tooltip it last set.
gboolean TooltipHold::on_query(GtkWidget* w, gint, gint, gboolean, GtkTooltip*, TooltipHold* self) {
  if (!self->held_) return FALSE;
  // Stopping the emission keeps later handlers from supplying a text; FALSE then means no tooltip.
  g_signal_stop_emission_by_name(w, "query-tooltip");
  return FALSE;
}

}  // namespace fw::gtk
