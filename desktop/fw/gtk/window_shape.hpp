#pragma once
// The shape of a transparent host window where the screen shows no
// transparency (loop thread). Without a compositing manager the screen
// shows a window's clear pixels black: there the window is shaped to what
// its page draws (the elements it marks), measured anew whenever that may
// have changed (a load, a resize, a map, an event to the page). A window
// shows nothing of itself until its page has drawn: what a new shape takes
// in waits for the page's next frames (see await_painting), as WebKit has
// nothing to show there before, and the screen would show black. Under a
// compositor the window has no shape, and its clear pixels show what lies
// beneath.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fw/shape.hpp"

namespace fw::gtk {

class WindowShape {
 public:
  struct Setup {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string label;  // for the log
    // How long a measured shape waits for the page to draw it.
    std::chrono::milliseconds paint_wait{};
    // Whether a size written has not reached the X server yet.
    std::function<bool()> size_pending;
    // Alive as long as this part: what a callback checks before it comes back.
    std::weak_ptr<const void> life;
  };

  // For a transparent window only; a part never attached does nothing.
  void attach(Setup setup);
  void detach();

  // Measures the page anew (or once the measure under way has answered).
  void request();
  // At a new size WebKit shows nothing until the page has drawn at that
  // size: the window shows nothing of itself meanwhile, and a measure made
  // at the old size no longer counts.
  void after_resize();
  // Drops the shape measured or waited for so far (a measure in flight no
  // longer counts) and shows nothing of the window until a new one grows.
  void hide_until_drawn();
  // The window has its X window: nothing of it shows until the page says
  // what it draws.
  void realized();
  // The screen has gained or lost its compositing manager.
  void composited_changed();

 private:
  using Mono = std::chrono::steady_clock;
  struct Call;
  int scale() const;
  void apply(const std::optional<std::vector<shape::RoundedRect>>& rects);
  void narrow(const std::vector<shape::RoundedRect>& rects);
  void await_painting(uint64_t generation);
  void settled();
  void grow(uint64_t generation);
  void apply_server_background();
  static void on_measured(GObject* view, GAsyncResult* result, gpointer data);
  static void on_painted(GObject* view, GAsyncResult* result, gpointer data);
  static gboolean on_drawn(GtkWidget*, cairo_t*, WindowShape* self);

  Setup s_;
  // A measure of the page under way, another one asked for meanwhile,
  // whether a shape is set, and a measured shape that waits until the page
  // has drawn what it takes in.
  uint64_t generation_ = 0;
  int waits_ = 0;
  Mono::time_point pending_until_;
  bool pending_ = false;
  bool again_ = false;
  bool shaped_ = false;
  std::optional<std::vector<shape::RoundedRect>> unpainted_;
  // The page has drawn its frames for unpainted_: it is set once the
  // window has been drawn at its size after them.
  bool frames_done_ = false;
};

}  // namespace fw::gtk
