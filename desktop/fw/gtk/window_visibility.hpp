#pragma once
// Whether a host window shows, and the form a hidden one takes (loop
// thread). A window that takes no pointer input is hidden by making it
// fully transparent while it stays mapped, where a compositor draws window
// opacity. An unmapped web view stops painting, and when it is mapped again
// its old picture stays on the screen until the web process catches up (up
// to seconds); a mapped one keeps its picture current, so the next show
// puts the page's present state on the screen at once. It cannot catch a
// click (its input shape is empty) nor be seen (opacity 0). Without a
// compositor the opacity would not be honoured: there it is unmapped as
// usual.
#include <gtk/gtk.h>

namespace fw::gtk {

class WindowVisibility {
 public:
  void attach(GtkWidget* window) { window_ = window; }
  void detach() { window_ = nullptr; }

  bool visible() const;
  // Makes a faded window opaque again; the caller maps it.
  void unfade();
  void hide();
  void set_ignore_cursor(bool ignore);
  bool minimized() const { return minimized_; }
  void set_minimized(bool minimized) { minimized_ = minimized; }
  // The window's input shape: none while it takes no pointer input.
  void apply_input_shape();
  // The window has been mapped.
  void mapped();
  // Puts a hidden window in the form it should have now: faded and mapped
  // while it can fade, else unmapped at full opacity.
  void settle();

 private:
  bool can_fade() const;

  GtkWidget* window_ = nullptr;
  bool minimized_ = false;
  bool ignore_cursor_ = false;
  // Hidden by full transparency rather than unmapped.
  bool faded_ = false;
};

}  // namespace fw::gtk
