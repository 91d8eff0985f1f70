#include "fw/gtk/window_geometry.hpp"

#include "fw/gtk/x11_window.hpp"

namespace fw::gtk {
namespace {

// How long a written position or size stands against older news from the
// X server before the server's word counts again.
constexpr std::chrono::milliseconds kWriteHold{1000};

}  // namespace

int WindowGeometry::scale() const { return scale_of(window_); }

void WindowGeometry::attach(GtkWidget* window, bool resizable) {
  window_ = window;
  resizable_ = resizable;
}

void WindowGeometry::start(int width, int height, std::optional<GdkPoint> place) {
  const int s = scale();
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  resize_to(width, height);
  inner_ = reported_size_ = {static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
  if (place) {
    gtk_window_move(GTK_WINDOW(window_), place->x, place->y);
    pos_ = reported_pos_ = {place->x * s, place->y * s};
    have_pos_ = have_reported_pos_ = true;
    pending_pos_ = true;
    pending_pos_until_ = Mono::now() + kWriteHold;
  }
}

WindowGeometry::Change WindowGeometry::observe() {
  Change change;
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gw) return change;
  const int s = scale();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gw, &frame);
  const int w = gdk_window_get_width(gw);
  const int h = gdk_window_get_height(gw);
  const PhysicalPosition seen_pos{frame.x * s, frame.y * s};
  const PhysicalSize seen_inner{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  frame_extra_ = {static_cast<uint32_t>(std::max(0, frame.width - w) * s),
                  static_cast<uint32_t>(std::max(0, frame.height - h) * s)};
  const auto now = Mono::now();

  bool pos_known = true;
  if (pending_pos_) {
    if (seen_pos == pos_ || now >= pending_pos_until_)
      pending_pos_ = false;
    else
      pos_known = false;  // older news than our last write
  }
  bool size_known = true;
  if (pending_size_) {
    if (seen_inner == inner_ || now >= pending_size_until_)
      pending_size_ = false;
    else
      size_known = false;
  }
  // The record takes the news first and the events go out after: a handler
  // may write a new size or position from inside an event, and that write
  // must not be overwritten by the older news still being taken in here.
  if (pos_known) {
    pos_ = seen_pos;
    have_pos_ = true;
    if (!have_reported_pos_) {
      reported_pos_ = pos_;
      have_reported_pos_ = true;
    } else if (pos_ != reported_pos_) {
      reported_pos_ = pos_;
      change.moved = true;
    }
  }
  if (size_known) {
    inner_ = seen_inner;
    if (inner_ != reported_size_) {
      reported_size_ = inner_;
      change.resized = true;
    }
  }
  change.position = seen_pos;
  change.size = seen_inner;
  return change;
}

PhysicalPosition WindowGeometry::outer_position() const {
  GdkWindow* gw = gtk_widget_get_window(window_);
  bool held = pending_pos_ && Mono::now() < pending_pos_until_;
  if (held || !gw || !gtk_widget_get_mapped(window_)) {
    if (have_pos_) return pos_;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * scale(), y * scale()};
  }
  GdkRectangle frame;
  gdk_window_get_frame_extents(gw, &frame);
  return PhysicalPosition{frame.x * scale(), frame.y * scale()};
}

void WindowGeometry::move_to(PhysicalPosition p) {
  const int s = scale();
  pos_ = p;
  have_pos_ = true;
  if (!placed_) {
    placed_ = true;
    apply_hints();
  }
  gtk_window_move(GTK_WINDOW(window_), to_logical(p.x, s), to_logical(p.y, s));
  pending_pos_ = true;
  pending_pos_until_ = Mono::now() + kWriteHold;
}

void WindowGeometry::resize(int width, int height) {
  const int s = scale();
  resize_to(width, height);
  inner_ = {static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
  pending_size_ = true;
  pending_size_until_ = Mono::now() + kWriteHold;
}

void WindowGeometry::restore_place() {
  if (gtk_widget_get_mapped(window_) || !have_pos_) return;
  const int s = scale();
  gtk_window_move(GTK_WINDOW(window_), to_logical(pos_.x, s), to_logical(pos_.y, s));
}

void WindowGeometry::resize_to(int width, int height) {
  hint_w_ = width;
  hint_h_ = height;
  apply_hints();
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

// A window the user may not resize is pinned by equal minimum and maximum
// size hints; GTK's own non-resizable mode sizes the window from the page's
// content and would not let it shrink.
void WindowGeometry::apply_hints() {
  GdkGeometry hints{};
  int flags = 0;
  if (!resizable_) {
    hints.min_width = hints.max_width = hint_w_;
    hints.min_height = hints.max_height = hint_h_;
    flags |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  // A window the program has moved asks for its place as the user's: a
  // window manager then leaves it where it is put when it maps it, instead
  // of pulling a window that reaches past the screen wholly onto it (over
  // whatever the program kept it clear of, as the bubble keeps clear of
  // main). The first place of a window is left to the window manager.
  if (placed_) flags |= GDK_HINT_USER_POS;
  if (flags) gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, static_cast<GdkWindowHints>(flags));
}

}  // namespace fw::gtk
