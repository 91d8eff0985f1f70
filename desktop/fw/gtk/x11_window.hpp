#pragma once
// Small X11 and GDK helpers the parts of a host window share (loop thread).
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace fw::gtk {

// The widget's scale factor (1 when it has none yet).
inline int scale_of(GtkWidget* w) { return w ? std::max(1, gtk_widget_get_scale_factor(w)) : 1; }

// Physical pixels to the logical ones GTK takes, rounded down.
inline int to_logical(int32_t physical, int scale) {
  return static_cast<int>(std::floor(static_cast<double>(physical) / scale));
}

// Whether the screen of the widget has a compositing manager.
inline bool composited(GtkWidget* w) { return gdk_screen_is_composited(gtk_widget_get_screen(w)); }

}  // namespace fw::gtk
