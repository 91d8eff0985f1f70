#pragma once
// Holds back a web view's tooltips from a press or a resize until the
// pointer moves (loop thread). WebKit learns what lies under the pointer
// from its web process, after the fact, and sets the view's tooltip then:
// the title of a button pressed right after the pointer came onto it
// arrives after the press (which hides tooltips) and would show over
// whatever the press brought up (the panel in place of the bar), as the
// pointer has not moved to tell WebKit otherwise.
#include <gtk/gtk.h>

namespace fw::gtk {

class TooltipHold {
 public:
  void attach(GtkWidget* view);
  void detach() { view_ = nullptr; }
  // No tooltip until the pointer leaves where it is now; one shown goes.
  void hold_at_pointer();

 private:
  void hold(double x_root, double y_root);
  static gboolean on_press(GtkWidget*, GdkEventButton* e, TooltipHold* self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, TooltipHold* self);
  static gboolean on_query(GtkWidget* w, gint, gint, gboolean, GtkTooltip*, TooltipHold* self);

  GtkWidget* view_ = nullptr;
  bool held_ = false;
  long held_x_ = 0, held_y_ = 0;  // where the pointer was, on the screen
};

}  // namespace fw::gtk
