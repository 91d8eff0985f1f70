#include "fw/gtk/window_shape.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>

#include "fw/gtk/log_target.hpp"
#include "fw/gtk/x11_window.hpp"
#include "fw/log.hpp"

namespace fw::gtk {
namespace {

// How long a measure of the page's shape may take before the next one goes
// ahead without it, and how often a measure waits for the page's layout.
constexpr std::chrono::milliseconds kShapeAnswerTime{2000};
constexpr int kShapeWaits = 40;

// The answer of a page script called on `view`: its text, or "" when it
// answered no text or failed (logged, naming `what`).
std::string finish_script(GObject* view, GAsyncResult* result, const char* what) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text;
  if (value && jsc_value_is_string(value)) {
    char* t = jsc_value_to_string(value);
    text = t ? t : "";
    g_free(t);
  }
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kLogTarget, "{} failed: {}", what, error->message);
    g_error_free(error);
  }
  return text;
}

// Measures what the page draws: the elements marked `data-shape`, each as
// [x, y, width, height, corner radius] in page pixels, at their place in
// the layout (a moving or sliding element is measured where it comes to
// rest). The page hears of a resize after the X server: while it is not yet
// laid out for the window's size (w, h) the answer is "wait". The page's
// own updates after an event (microtasks) have run by the time this runs.
// It waits for no timer: a hidden page's timers run late, if at all.
constexpr const char* kShapeScript = R"JS(
if (innerWidth !== w || innerHeight !== h) return 'wait';
const out = [];
for (const el of document.querySelectorAll('[data-shape]')) {
  const cs = getComputedStyle(el);
  if (!el.offsetWidth || !el.offsetHeight || cs.visibility === 'hidden') continue;
  let x = 0, y = 0;
  for (let e = el; e; ) {
    x += e.offsetLeft;
    y += e.offsetTop;
    const p = e.offsetParent;
    if (p) {
      x += p.clientLeft;
      y += p.clientTop;
    }
    e = p;
  }
  const rw = el.offsetWidth, rh = el.offsetHeight;
  const rad = cs.borderTopLeftRadius;
  let r = parseFloat(rad) || 0;
  if (rad.trim().endsWith('%')) r = (r / 100) * Math.min(rw, rh);
  out.push([x, y, rw, rh, r]);
}
return JSON.stringify(out);
)JS";

// Answers once the page's running animations that end have ended, and it
// has drawn three frames since. Without a compositor a fade shows black
// where it is clear, and a slide leaves part of the shape uncovered: what
// a shape takes in shows once it has come to rest. The page's next frame
// begins only once the host has taken the last one in (WebKit paces its
// frames by the host's), and the first frame after a resize may still be
// drawn at the old size: the frames after it hold what was laid out
// before the call, at the window's size. Runs only while the page is shown.
constexpr const char* kPaintedScript = R"JS(
const ending = () => document.getAnimations().filter((a) =>
  a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime));
for (let list; (list = ending()).length; ) await Promise.all(list.map((a) => a.finished.catch(() => {})));
for (let i = 0; i < 3; i++) await new Promise((done) => requestAnimationFrame(done));
return 'drawn';
)JS";

// The X rectangles of rounded rectangles given in page pixels.
std::vector<XRectangle> x_rectangles(const std::vector<shape::RoundedRect>& rects, int scale) {
  std::vector<XRectangle> xr;
  auto clip = [](int64_t v, int64_t lo, int64_t hi) { return std::clamp<int64_t>(v, lo, hi); };
  for (const auto& r : rects)
    for (const auto& sp : shape::spans(r))
      xr.push_back({static_cast<short>(clip(int64_t{sp.x} * scale, -32768, 32767)),
                    static_cast<short>(clip(int64_t{sp.y} * scale, -32768, 32767)),
                    static_cast<unsigned short>(clip(int64_t{sp.w} * scale, 0, 65535)),
                    static_cast<unsigned short>(clip(int64_t{sp.h} * scale, 0, 65535))});
  return xr;
}

}  // namespace

// A callback's way back: the part, while it lives, and the measure it
// belongs to.
struct WindowShape::Call {
  std::weak_ptr<const void> life;
  WindowShape* shape = nullptr;
  uint64_t generation = 0;

  // The part, if it is still alive and attached to its window.
  WindowShape* get(std::shared_ptr<const void>& keep) const {
    keep = life.lock();
    return keep && shape->s_.window ? shape : nullptr;
  }
  static void drop(gpointer p) { delete static_cast<Call*>(p); }
};

int WindowShape::scale() const { return scale_of(s_.window); }

void WindowShape::attach(Setup setup) {
  s_ = std::move(setup);
  g_signal_connect_after(s_.window, "draw", G_CALLBACK(on_drawn), this);
}

void WindowShape::detach() {
  s_.window = nullptr;
  s_.view = nullptr;
}

void WindowShape::request() {
  if (!s_.window || !s_.view) return;
  if (composited(s_.window)) {
    if (shaped_) apply(std::nullopt);
    return;
  }
  // A hidden window is measured when it is shown (at its map).
  if (!gtk_widget_get_mapped(s_.window)) return;
  // One measure at a time; one that has not answered in its time no
  // longer holds the next back.
  if (pending_ && Mono::now() < pending_until_) {
    again_ = true;
    return;
  }
  pending_ = true;
  pending_until_ = Mono::now() + kShapeAnswerTime;
  const uint64_t generation = ++generation_;
  GdkWindow* gw = gtk_widget_get_window(s_.window);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "w", "i", gw ? gdk_window_get_width(gw) : 0);
  g_variant_dict_insert(&args, "h", "i", gw ? gdk_window_get_height(gw) : 0);
  auto* call = new Call{s_.life, this, generation};
  webkit_web_view_call_async_javascript_function(s_.view, kShapeScript, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_measured, call);
}

void WindowShape::on_measured(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const std::string text = finish_script(view, result, "measuring the page's shape");
  std::shared_ptr<const void> keep;
  WindowShape* self = call->get(keep);
  if (!self || call->generation != self->generation_) return;
  self->pending_ = false;
  if (text == "wait") {
    // Not laid out for the window's size yet: again in a moment.
    if (self->waits_++ < kShapeWaits) {
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 30,
          [](gpointer p) -> gboolean {
            std::shared_ptr<const void> keep;
            if (WindowShape* me = static_cast<Call*>(p)->get(keep)) me->request();
            return G_SOURCE_REMOVE;
          },
          new Call{self->s_.life, self, 0}, Call::drop);
      return;
    }
  }
  self->waits_ = 0;
  if (composited(self->s_.window)) {
    self->settled();
    return;
  }
  auto rects = text == "wait" ? std::nullopt : shape::parse(text);
  self->unpainted_.reset();
  self->frames_done_ = false;
  if (!rects) {
    self->apply(std::nullopt);
    self->settled();
    return;
  }
  // What leaves the shape goes at once; what it takes in waits until the
  // page has drawn it.
  self->narrow(*rects);
  self->unpainted_ = std::move(rects);
  self->await_painting(call->generation);
}

// The shape measured by the call `generation` is set once the page has
// drawn its next frames (kPaintedScript), or after the host's
// shape_paint_wait if it has not (a page that draws no more must not keep
// its window from showing).
void WindowShape::await_painting(uint64_t generation) {
  pending_ = true;
  pending_until_ = Mono::now() + kShapeAnswerTime;
  auto* call = new Call{s_.life, this, generation};
  webkit_web_view_call_async_javascript_function(s_.view, kPaintedScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_painted, call);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<int64_t>(s_.paint_wait.count(), 0, G_MAXUINT)),
      [](gpointer p) -> gboolean {
        const auto* late = static_cast<Call*>(p);
        std::shared_ptr<const void> keep;
        WindowShape* self = late->get(keep);
        if (self && late->generation == self->generation_ && self->unpainted_) {
          log::debug(kLogTarget, "window {}: the page has not drawn its new shape in time", self->s_.label);
          self->grow(late->generation);
        }
        return G_SOURCE_REMOVE;
      },
      new Call{s_.life, this, generation}, Call::drop);
}

void WindowShape::on_painted(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  finish_script(view, result, "waiting for the page to draw");
  std::shared_ptr<const void> keep;
  WindowShape* self = call->get(keep);
  if (!self || call->generation != self->generation_ || !self->unpainted_) return;
  if (composited(self->s_.window)) {
    self->unpainted_.reset();
    self->settled();
    return;
  }
  // The page's frames may not have reached the window yet (WebKit may still
  // show its picture at the old size): the shape grows after the window's
  // next drawing at its size (on_drawn).
  self->frames_done_ = true;
  gtk_widget_queue_draw(self->s_.window);
}

// Runs after the window and its view have drawn. Once the page has drawn its
// frames for a waiting shape, the first drawing at the window's present size
// holds the page's picture there; the shape grows once that drawing has
// reached the X server (after this paint ends, from an idle).
gboolean WindowShape::on_drawn(GtkWidget*, cairo_t*, WindowShape* self) {
  if (!self->frames_done_ || !self->unpainted_ || !self->s_.view || !self->s_.window) return FALSE;
  if (self->s_.size_pending && self->s_.size_pending()) return FALSE;
  GdkWindow* gw = gtk_widget_get_window(self->s_.window);
  if (!gw || gtk_widget_get_allocated_width(GTK_WIDGET(self->s_.view)) != gdk_window_get_width(gw) ||
      gtk_widget_get_allocated_height(GTK_WIDGET(self->s_.view)) != gdk_window_get_height(gw))
    return FALSE;
  self->frames_done_ = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        const auto* call = static_cast<Call*>(p);
        std::shared_ptr<const void> keep;
        if (WindowShape* me = call->get(keep)) me->grow(call->generation);
        return G_SOURCE_REMOVE;
      },
      new Call{self->s_.life, self, self->generation_}, Call::drop);
  return FALSE;
}

// The shape measured by the call `generation` takes in what the page has drawn.
void WindowShape::grow(uint64_t generation) {
  if (!s_.window || generation != generation_ || !unpainted_) return;
  if (!composited(s_.window)) apply(unpainted_);
  unpainted_.reset();
  frames_done_ = false;
  settled();
}

// The measure is over: the next one may go ahead.
void WindowShape::settled() {
  pending_ = false;
  if (again_) {
    again_ = false;
    request();
  }
}

// Nothing (the page could not be measured): the whole window, rather than
// risk a window that never shows. The shape goes to the X server directly:
// GDK, told of a shape, also clips its own drawing to it and did not keep
// that clip in step with a later shape (rows of a new shape stayed
// undrawn, black).
void WindowShape::apply(const std::optional<std::vector<shape::RoundedRect>>& rects) {
  GdkWindow* gw = s_.window ? gtk_widget_get_window(s_.window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  const ::Window xid = GDK_WINDOW_XID(gw);
  if (!rects) {
    XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, None, ShapeSet);
    shaped_ = false;
    return;
  }
  std::vector<XRectangle> xr = x_rectangles(*rects, scale());
  XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()), ShapeSet, Unsorted);
  shaped_ = true;
  // What the new shape takes in may hold nothing drawn (it was left out
  // before): the page is drawn anew, once the server has the shape.
  XFlush(dpy);
  gtk_widget_queue_draw(s_.window);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer p) -> gboolean {
        std::shared_ptr<const void> keep;
        if (WindowShape* me = static_cast<Call*>(p)->get(keep)) gtk_widget_queue_draw(me->s_.window);
        return G_SOURCE_REMOVE;
      },
      new Call{s_.life, this, 0}, Call::drop);
}

// The shape loses what lies outside `rects` and takes in nothing new.
void WindowShape::narrow(const std::vector<shape::RoundedRect>& rects) {
  GdkWindow* gw = s_.window ? gtk_widget_get_window(s_.window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  std::vector<XRectangle> xr = x_rectangles(rects, scale());
  XShapeCombineRectangles(dpy, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()),
                          ShapeIntersect, Unsorted);
  XFlush(dpy);
  shaped_ = true;
}

void WindowShape::after_resize() {
  if (!s_.window) return;
  if (!composited(s_.window)) hide_until_drawn();
  request();
}

void WindowShape::hide_until_drawn() {
  ++generation_;
  pending_ = false;
  again_ = false;
  unpainted_.reset();
  frames_done_ = false;
  apply(std::vector<shape::RoundedRect>{});
}

void WindowShape::realized() {
  if (!s_.window) return;
  if (!composited(s_.window)) apply(std::vector<shape::RoundedRect>{});
  apply_server_background();
}

void WindowShape::composited_changed() {
  apply_server_background();
  request();
}

// What the X server fills a window's uncovered pixels with (after a map,
// a resize, a larger shape) before the page's picture reaches them: without
// a compositor nothing, so that the screen keeps what it showed there
// rather than black; under one the clear pixel, as the page's own clear
// pixels are.
void WindowShape::apply_server_background() {
  GdkWindow* gw = s_.window ? gtk_widget_get_window(s_.window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  if (composited(s_.window))
    XSetWindowBackground(dpy, GDK_WINDOW_XID(gw), 0);
  else
    XSetWindowBackgroundPixmap(dpy, GDK_WINDOW_XID(gw), None);
}

}  // namespace fw::gtk
