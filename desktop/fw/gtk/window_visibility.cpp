#include "fw/gtk/window_visibility.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include "fw/gtk/x11_window.hpp"

namespace fw::gtk {
namespace {

// The window's opacity as the window manager and the compositor see it
// (not GTK's alpha of its widgets, which changes how the page is drawn):
// fully clear or fully opaque. Opaque is written out rather than the
// property removed: a window manager that copied "clear" to its frame
// (openbox) keeps that copy when the property merely goes away.
void set_wm_opacity(GdkWindow* gw, bool opaque) {
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  Atom prop = XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False);
  unsigned long value = opaque ? 0xFFFFFFFFul : 0ul;
  XChangeProperty(dpy, GDK_WINDOW_XID(gw), prop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
}

}  // namespace

bool WindowVisibility::visible() const { return gtk_widget_get_visible(window_) && !faded_; }

void WindowVisibility::unfade() {
  if (!faded_) return;
  faded_ = false;
  set_wm_opacity(gtk_widget_get_window(window_), true);
}

void WindowVisibility::hide() {
  if (can_fade()) {
    faded_ = true;
    settle();
  } else {
    gtk_widget_hide(window_);
  }
}

void WindowVisibility::set_ignore_cursor(bool ignore) {
  ignore_cursor_ = ignore;
  apply_input_shape();
  settle();
}

bool WindowVisibility::can_fade() const { return window_ && ignore_cursor_ && composited(window_); }

void WindowVisibility::settle() {
  if (!window_ || !(faded_ || !gtk_widget_get_visible(window_))) return;  // shown
  if (can_fade()) {
    faded_ = true;
    gtk_widget_realize(window_);
    set_wm_opacity(gtk_widget_get_window(window_), false);
    gtk_widget_show(window_);
  } else {
    faded_ = false;
    gtk_widget_hide(window_);
    set_wm_opacity(gtk_widget_get_window(window_), true);
  }
}

void WindowVisibility::apply_input_shape() {
  if (!window_) return;
  if (ignore_cursor_) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, none);
    cairo_region_destroy(none);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
}

// A window manager that frames the window (openbox) copies the input shape
// to its frame only when told of a change, not when it takes the window on
// at each map: tell it again, or the frame takes the clicks.
void WindowVisibility::mapped() {
  if (ignore_cursor_) apply_input_shape();
}

}  // namespace fw::gtk
