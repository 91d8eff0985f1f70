#pragma once
// Where a host window stands and how large it is (loop thread). X11 moves
// and resizes are asynchronous: what was last written is what the window
// is, until the server tells otherwise or the write has had its time.
#include <gtk/gtk.h>

#include <chrono>
#include <optional>

#include "fw/host.hpp"

namespace fw::gtk {

class WindowGeometry {
 public:
  // What news from the X server changed: the events to report.
  struct Change {
    bool moved = false;
    bool resized = false;
    PhysicalPosition position;
    PhysicalSize size;
  };

  // `resizable`: whether the user may resize the window (else its size
  // hints pin it to the size asked for).
  void attach(GtkWidget* window, bool resizable);
  void detach() { window_ = nullptr; }
  // The first size and place (logical pixels), before the window is shown.
  void start(int width, int height, std::optional<GdkPoint> place);

  // Takes in what the X server tells of the window now.
  Change observe();
  void move_to(PhysicalPosition p);
  // Asks for a size in logical pixels; until the server tells otherwise
  // the window is that size.
  void resize(int width, int height);
  // Puts an unmapped window back where it was last placed, before it maps.
  void restore_place();

  PhysicalPosition outer_position() const;
  PhysicalSize inner_size() const { return inner_; }
  PhysicalSize outer_size() const { return {inner_.width + frame_extra_.width, inner_.height + frame_extra_.height}; }
  // The last known place, for a window that is not mapped.
  PhysicalPosition last_position() const { return pos_; }
  // A size written that the X server has not shown yet.
  bool size_pending() const { return pending_size_; }
  // The logical size last asked for.
  int asked_width() const { return hint_w_; }
  int asked_height() const { return hint_h_; }

 private:
  using Mono = std::chrono::steady_clock;
  int scale() const;
  void resize_to(int width, int height);
  void apply_hints();

  GtkWidget* window_ = nullptr;
  bool resizable_ = true;
  PhysicalPosition pos_;
  PhysicalSize inner_;
  PhysicalSize frame_extra_;  // outer minus inner
  bool have_pos_ = false;
  bool placed_ = false;          // the program has moved the window
  int hint_w_ = 0, hint_h_ = 0;  // logical size of the size hints
  bool pending_pos_ = false;
  bool pending_size_ = false;
  Mono::time_point pending_pos_until_;
  Mono::time_point pending_size_until_;
  PhysicalPosition reported_pos_;
  PhysicalSize reported_size_;
  bool have_reported_pos_ = false;
};

}  // namespace fw::gtk
