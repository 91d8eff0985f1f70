#include "fw/gtk/window.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "fw/log.hpp"
#include "fw/page_bridge.hpp"
#include "fw/gtk/log_target.hpp"

namespace fw::gtk {
namespace {

// How long a written position or size stands against older news from the
// X server before the server's word counts again.
constexpr std::chrono::milliseconds kWriteHold{1000};
// How long a measure of the page's shape may take before the next one goes
// ahead without it, and how often a measure waits for the page's layout.
constexpr std::chrono::milliseconds kShapeAnswerTime{2000};
constexpr int kShapeWaits = 40;
// The deliveries kept for a page that pulls its events but has stopped
// asking (hung or busy for long): past this the oldest are dropped.
constexpr size_t kMaxWaitingDeliveries = 10000;
// The most deliveries one answer carries.
constexpr size_t kMaxBatch = 100;

int to_logical(int32_t physical, int scale) {
  return static_cast<int>(std::floor(static_cast<double>(physical) / scale));
}

int round_size(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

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

bool offers_uri_list(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

}  // namespace

HostWindow::HostWindow(std::weak_ptr<GtkHost> host, WindowRecord record)
    : host_(std::move(host)), record_(std::move(record)) {}

HostWindow::~HostWindow() {
  if (drag_leave_source_) g_source_remove(drag_leave_source_);
  if (composited_handler_) g_signal_handler_disconnect(gdk_screen_get_default(), composited_handler_);
  end_pulling();
}

std::shared_ptr<GtkHost> HostWindow::host() const { return host_.lock(); }

template <class F>
auto HostWindow::on_loop(F fn) const -> decltype(fn()) {
  auto h = host();
  if (!h) return err("the host has ended");
  return h->call([&]() -> decltype(fn()) {
    if (!window_) return err("the window has been closed");
    return fn();
  });
}

int HostWindow::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

void HostWindow::build(WebKitWebView* related, bool controlled_by_automation) {
  auto h = host();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, record_.title.c_str());
  if (record_.transparent) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
    if (rgba) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  gtk_window_set_decorated(win, record_.decorations);
  // A window the user may not resize is pinned by equal minimum and maximum
  // size hints (see resize_to); GTK's own non-resizable mode sizes the
  // window from the page's content and would not let it shrink.
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_keep_above(win, record_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, record_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, record_.skip_taskbar);
  gtk_window_set_focus_on_map(win, record_.focused);

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-with-reply-received::pelno", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge::kMessageHandler.data(),
                                                                         nullptr);
  auto add_script = [this](const std::string& src) {
    WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  for (const auto& src : h->options().page_scripts) add_script(src);
  for (const auto& src : record_.start_scripts) add_script(src);
  // Our pages play sound of their own accord (a message read aloud): no
  // click of the user's need come first. Events reach a page that pulls
  // them as answers to its requests, not inside a script run on its behalf
  // (which WebKit counts as a gesture of the user).
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  if (related) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                         content_, "website-policies", policies, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", h->web_context(), "user-content-manager",
                                         content_, "website-policies", policies, "is-controlled-by-automation",
                                         controlled_by_automation ? TRUE : FALSE, nullptr));
  }
  g_object_unref(policies);  // the view holds them
  g_object_unref(content_);  // the view holds it
  if (record_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  const int s = scale();
  const int w = round_size(record_.inner_size.width);
  const int hgt = round_size(record_.inner_size.height);
  gtk_window_set_default_size(win, w, hgt);
  resize_to(w, hgt);
  inner_ = reported_size_ = {static_cast<uint32_t>(w * s), static_cast<uint32_t>(hgt * s)};
  if (record_.position) {
    const int x = static_cast<int>(std::lround(record_.position->x));
    const int y = static_cast<int>(std::lround(record_.position->y));
    gtk_window_move(win, x, y);
    pos_ = reported_pos_ = {x * s, y * s};
    have_pos_ = have_reported_pos_ = true;
    pending_pos_ = true;
    pending_pos_until_ = Mono::now() + kWriteHold;
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event), this);
  g_signal_connect_after(window_, "draw", G_CALLBACK(on_drawn), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  if (record_.transparent) {
    composited_handler_ =
        g_signal_connect(gtk_widget_get_screen(window_), "composited-changed", G_CALLBACK(on_composited_changed), this);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_view_motion), this);
  g_signal_connect(view_, "query-tooltip", G_CALLBACK(on_query_tooltip), this);
  if (record_.file_drop) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  }

  webkit_web_view_load_uri(view_, bridge::page_url(record_.page).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (record_.visible) {
    gtk_widget_show(window_);
    if (record_.focused) gtk_window_present(win);
  }
}

void HostWindow::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  // An event may change what the page draws.
  request_shape();
}

// Without a compositing manager the screen shows a window's clear pixels
// black: there the window is shaped to what its page draws (the elements
// it marks), measured anew whenever that may have changed (a load, a
// resize, a map, an event to the page). A window shows nothing of itself
// until its page has drawn: what a new shape takes in waits for the page's
// next frames (see await_painting), as WebKit has nothing to show there
// before, and the screen would show black. Under a compositor the window
// has no shape, and its clear pixels show what lies beneath.
void HostWindow::request_shape() {
  if (!window_ || !view_ || !record_.transparent) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
    if (shaped_) apply_shape(std::nullopt);
    return;
  }
  // A hidden window is measured when it is shown (see on_map_event).
  if (!gtk_widget_get_mapped(window_)) return;
  // One measure at a time; one that has not answered in its time no
  // longer holds the next back.
  if (shape_pending_ && Mono::now() < shape_pending_until_) {
    shape_again_ = true;
    return;
  }
  shape_pending_ = true;
  shape_pending_until_ = Mono::now() + kShapeAnswerTime;
  const uint64_t generation = ++shape_generation_;
  GdkWindow* gw = gtk_widget_get_window(window_);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "w", "i", gw ? gdk_window_get_width(gw) : hint_w_);
  g_variant_dict_insert(&args, "h", "i", gw ? gdk_window_get_height(gw) : hint_h_);
  auto* call = new ShapeCall{weak_from_this(), generation};
  webkit_web_view_call_async_javascript_function(view_, kShapeScript, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_shape_measured, call);
}

void HostWindow::on_shape_measured(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ShapeCall> call(static_cast<ShapeCall*>(data));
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
    log::debug(kLogTarget, "measuring the page's shape failed: {}", error->message);
    g_error_free(error);
  }
  auto self = call->window.lock();
  if (!self || !self->window_ || call->generation != self->shape_generation_) return;
  self->shape_pending_ = false;
  if (text == "wait") {
    // Not laid out for the window's size yet: again in a moment.
    if (self->shape_waits_++ < kShapeWaits) {
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 30,
          [](gpointer p) -> gboolean {
            if (auto w = static_cast<std::weak_ptr<HostWindow>*>(p)->lock()) w->request_shape();
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<HostWindow>(self), [](gpointer p) { delete static_cast<std::weak_ptr<HostWindow>*>(p); });
      return;
    }
  }
  self->shape_waits_ = 0;
  if (gdk_screen_is_composited(gtk_widget_get_screen(self->window_))) {
    self->shape_settled();
    return;
  }
  auto rects = text == "wait" ? std::nullopt : shape::parse(text);
  self->shape_unpainted_.reset();
  self->shape_frames_done_ = false;
  if (!rects) {
    self->apply_shape(std::nullopt);
    self->shape_settled();
    return;
  }
  // What leaves the shape goes at once; what it takes in waits until the
  // page has drawn it.
  self->narrow_shape(*rects);
  self->shape_unpainted_ = std::move(rects);
  self->await_painting(call->generation);
}

// The shape measured by the call `generation` is set once the page has
// drawn its next frames (kPaintedScript), or after the host's shape_paint_wait if it has
// not (a page that draws no more must not keep its window from showing).
void HostWindow::await_painting(uint64_t generation) {
  shape_pending_ = true;
  shape_pending_until_ = Mono::now() + kShapeAnswerTime;
  auto* call = new ShapeCall{weak_from_this(), generation};
  webkit_web_view_call_async_javascript_function(view_, kPaintedScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_shape_painted, call);
  auto h = host();
  const auto wait = h ? h->options().shape_paint_wait : GtkHostOptions{}.shape_paint_wait;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<int64_t>(wait.count(), 0, G_MAXUINT)),
      [](gpointer p) -> gboolean {
        const auto* late = static_cast<ShapeCall*>(p);
        auto self = late->window.lock();
        if (self && self->window_ && late->generation == self->shape_generation_ && self->shape_unpainted_) {
          log::debug(kLogTarget, "window {}: the page has not drawn its new shape in time", self->record_.label);
          self->grow_shape(late->generation);
        }
        return G_SOURCE_REMOVE;
      },
      new ShapeCall{weak_from_this(), generation}, [](gpointer p) { delete static_cast<ShapeCall*>(p); });
}

void HostWindow::on_shape_painted(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ShapeCall> call(static_cast<ShapeCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kLogTarget, "waiting for the page to draw failed: {}", error->message);
    g_error_free(error);
  }
  auto self = call->window.lock();
  if (!self || !self->window_ || call->generation != self->shape_generation_ || !self->shape_unpainted_) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(self->window_))) {
    self->shape_unpainted_.reset();
    self->shape_settled();
    return;
  }
  // The page's frames may not have reached the window yet (WebKit may still
  // show its picture at the old size): the shape grows after the window's
  // next drawing at its size (on_drawn).
  self->shape_frames_done_ = true;
  gtk_widget_queue_draw(self->window_);
}

// Runs after the window and its view have drawn. Once the page has drawn its
// frames for a waiting shape, the first drawing at the window's present size
// holds the page's picture there; the shape grows once that drawing has
// reached the X server (after this paint ends, from an idle).
gboolean HostWindow::on_drawn(GtkWidget*, cairo_t*, HostWindow* self) {
  if (!self->shape_frames_done_ || !self->shape_unpainted_ || !self->view_ || self->pending_size_) return FALSE;
  GdkWindow* gw = gtk_widget_get_window(self->window_);
  if (!gw || gtk_widget_get_allocated_width(GTK_WIDGET(self->view_)) != gdk_window_get_width(gw) ||
      gtk_widget_get_allocated_height(GTK_WIDGET(self->view_)) != gdk_window_get_height(gw))
    return FALSE;
  self->shape_frames_done_ = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        const auto* call = static_cast<ShapeCall*>(p);
        if (auto w = call->window.lock()) w->grow_shape(call->generation);
        return G_SOURCE_REMOVE;
      },
      new ShapeCall{self->weak_from_this(), self->shape_generation_},
      [](gpointer p) { delete static_cast<ShapeCall*>(p); });
  return FALSE;
}

// The shape measured by the call `generation` takes in what the page has drawn.
void HostWindow::grow_shape(uint64_t generation) {
  if (!window_ || generation != shape_generation_ || !shape_unpainted_) return;
  if (!gdk_screen_is_composited(gtk_widget_get_screen(window_))) apply_shape(shape_unpainted_);
  shape_unpainted_.reset();
  shape_frames_done_ = false;
  shape_settled();
}

// The measure is over: the next one may go ahead.
void HostWindow::shape_settled() {
  shape_pending_ = false;
  if (shape_again_) {
    shape_again_ = false;
    request_shape();
  }
}

// Nothing (the page could not be measured): the whole window, rather than
// risk a window that never shows. The shape goes to the X server directly:
// GDK, told of a shape, also clips its own drawing to it and did not keep
// that clip in step with a later shape (rows of a new shape stayed
// undrawn, black).
void HostWindow::apply_shape(const std::optional<std::vector<shape::RoundedRect>>& rects) {
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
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
  gtk_widget_queue_draw(window_);
  std::weak_ptr<HostWindow> weak = weak_from_this();
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer p) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<HostWindow>*>(p)->lock(); self && self->window_)
          gtk_widget_queue_draw(self->window_);
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<HostWindow>(std::move(weak)),
      [](gpointer p) { delete static_cast<std::weak_ptr<HostWindow>*>(p); });
}

// At a new size WebKit shows nothing until the page has drawn at that
// size: the window shows nothing of itself meanwhile, and a measure made at
// the old size no longer counts.
void HostWindow::reshape_after_resize() {
  if (!window_ || !record_.transparent) return;
  if (!gdk_screen_is_composited(gtk_widget_get_screen(window_))) hide_until_drawn();
  request_shape();
}

// Drops the shape measured or waited for so far (a measure in flight no
// longer counts) and shows nothing of the window until a new one grows.
void HostWindow::hide_until_drawn() {
  ++shape_generation_;
  shape_pending_ = false;
  shape_again_ = false;
  shape_unpainted_.reset();
  shape_frames_done_ = false;
  apply_shape(std::vector<shape::RoundedRect>{});
}

// What the X server fills a window's uncovered pixels with (after a map,
// a resize, a larger shape) before the page's picture reaches them: without
// a compositor nothing, so that the screen keeps what it showed there
// rather than black; under one the clear pixel, as the page's own clear
// pixels are.
void HostWindow::apply_server_background() {
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw) || !record_.transparent) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  if (gdk_screen_is_composited(gtk_widget_get_screen(window_)))
    XSetWindowBackground(dpy, GDK_WINDOW_XID(gw), 0);
  else
    XSetWindowBackgroundPixmap(dpy, GDK_WINDOW_XID(gw), None);
}

// The shape loses what lies outside `rects` and takes in nothing new.
void HostWindow::narrow_shape(const std::vector<shape::RoundedRect>& rects) {
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  std::vector<XRectangle> xr = x_rectangles(rects, scale());
  XShapeCombineRectangles(dpy, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()),
                          ShapeIntersect, Unsorted);
  XFlush(dpy);
  shaped_ = true;
}

void HostWindow::on_composited_changed(GdkScreen*, HostWindow* self) {
  if (!self->window_) return;
  log::info(kLogTarget, "window {}: the screen is {} composited", self->record_.label,
            gdk_screen_is_composited(gtk_widget_get_screen(self->window_)) ? "now" : "no longer");
  self->settle_hidden_form();
  self->apply_server_background();
  self->request_shape();
}

// An event evaluated as a script of its own is compiled and kept by the
// page's JavaScript engine until a full collection, which an idle page
// seldom makes: the web process grew with every message. A page whose
// bridge pulls its events gets them as the answers to its pull requests,
// plain strings the engine frees like any other: at once when a request
// waits, else after a ring (see ring).
void HostWindow::deliver_event(std::string_view event, const std::string& payload_json) {
  if (!view_) return;
  if (!pulling_) {
    run_script(bridge::event_script_of_text(event, payload_json));
    return;
  }
  queue_delivery(bridge::event_delivery(event, payload_json));
}

void HostWindow::deliver_channel(uint64_t channel, const std::string& message_json) {
  if (!view_) return;
  if (!pulling_) {
    run_script(bridge::channel_script_of_text(channel, message_json));
    return;
  }
  queue_delivery(bridge::channel_delivery(channel, message_json));
}

void HostWindow::queue_delivery(std::string delivery) {
  outbox_.push_back(std::move(delivery));
  if (outbox_.size() > kMaxWaitingDeliveries) {
    if (!outbox_overflowed_)
      log::warn(kLogTarget, "window {} has not taken its events for long; the oldest are dropped", record_.label);
    outbox_overflowed_ = true;
    outbox_.erase(outbox_.begin(), outbox_.end() - static_cast<std::ptrdiff_t>(kMaxWaitingDeliveries));
  }
  if (pull_reply_)
    answer_pull();
  else
    ring();
}

// Tells a page that has no request waiting that events wait, once until it
// asks: the same script every time, which the page's engine compiles once.
// While events come a request of the page's waits for them, so only the
// first event after a quiet spell rings: a script run for each event would
// still leave something in the page's engine each time.
void HostWindow::ring() {
  if (rung_ || pull_reply_ || outbox_.empty() || !view_) return;
  rung_ = true;
  webkit_web_view_evaluate_javascript(view_, bridge::kRingScript.data(),
                                      static_cast<gssize>(bridge::kRingScript.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void HostWindow::take_pull(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // One request waits at a time: an earlier one still waiting is refused,
  // which ends the pulling that made it (a page's bridge asks again only
  // after an answer).
  refuse_pull("a later request for events has taken its place");
  pull_reply_ = webkit_script_message_reply_ref(reply);
  pull_ctx_ = JSC_CONTEXT(g_object_ref(ctx));
  if (!pulling_) log::info(kLogTarget, "window {} pulls its events", record_.label);
  pulling_ = true;
  rung_ = false;
  if (!outbox_.empty()) {
    answer_pull();
    return;
  }
  // A request is not held for long: its answer has to be made in the
  // JavaScript context it came in, which WebKit lets go of and replaces
  // after a few seconds without messages. With no event by then it is
  // answered with an empty batch, and the page waits for the ring.
  auto h = host();
  pull_timeout_ = g_timeout_add(
      static_cast<guint>(h ? h->options().pull_hold.count() : 0),
      [](gpointer p) -> gboolean {
        auto* me = static_cast<HostWindow*>(p);
        me->pull_timeout_ = 0;
        me->answer_pull();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Answers the waiting request with what waits (empty when its time is up).
void HostWindow::answer_pull() {
  if (!pull_reply_) return;
  // A burst goes in batches of a bounded size: one huge answer would make
  // the page's engine grow its heap for it and keep the room long after.
  // After an answer with events the page asks again at once.
  const size_t n = std::min(outbox_.size(), kMaxBatch);
  std::vector<std::string> taken(std::make_move_iterator(outbox_.begin()),
                                 std::make_move_iterator(outbox_.begin() + static_cast<std::ptrdiff_t>(n)));
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(n));
  if (outbox_.empty()) outbox_.shrink_to_fit();
  outbox_overflowed_ = false;
  const std::string batch = bridge::delivery_batch(taken);
  JSCValue* v = jsc_value_new_string(pull_ctx_, batch.c_str());
  webkit_script_message_reply_return_value(pull_reply_, v);
  g_object_unref(v);
  release_pull();
  // The events may change what the page draws.
  if (n > 0) request_shape();
}

void HostWindow::release_pull() {
  if (pull_timeout_) g_source_remove(pull_timeout_);
  pull_timeout_ = 0;
  if (pull_reply_) webkit_script_message_reply_unref(pull_reply_);
  if (pull_ctx_) g_object_unref(pull_ctx_);
  pull_reply_ = nullptr;
  pull_ctx_ = nullptr;
}

// Answers a waiting request for events with an error (a request left
// unanswered would keep the page's promise waiting for good).
void HostWindow::refuse_pull(const char* why) {
  if (!pull_reply_) return;
  webkit_script_message_reply_return_error_message(pull_reply_, why);
  release_pull();
}

// The document that pulled is gone (another one is loading, or the window
// closes): its request and what waited for it go with it.
void HostWindow::end_pulling() {
  refuse_pull("the page has gone");
  pulling_ = false;
  rung_ = false;
  outbox_.clear();
  outbox_.shrink_to_fit();
  outbox_overflowed_ = false;
}

// ---- reads ----

Result<double> HostWindow::scale_factor() const {
  return on_loop([&]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<PhysicalPosition> HostWindow::outer_position() const {
  return on_loop([&]() -> Result<PhysicalPosition> {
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
  });
}

Result<PhysicalSize> HostWindow::inner_size() const {
  return on_loop([&]() -> Result<PhysicalSize> { return inner_; });
}

Result<PhysicalSize> HostWindow::outer_size() const {
  return on_loop([&]() -> Result<PhysicalSize> {
    return PhysicalSize{inner_.width + frame_extra_.width, inner_.height + frame_extra_.height};
  });
}

Result<std::optional<Monitor>> HostWindow::current_monitor() const {
  return on_loop([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkMonitor* m = nullptr;
    if (gw && gtk_widget_get_mapped(window_)) {
      m = gdk_display_get_monitor_at_window(display, gw);
    } else {
      const int s = scale();
      m = gdk_display_get_monitor_at_point(display, to_logical(pos_.x, s), to_logical(pos_.y, s));
    }
    if (!m) return std::optional<Monitor>{};
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int ms = std::max(1, gdk_monitor_get_scale_factor(m));
    Monitor mon;
    const char* model = gdk_monitor_get_model(m);
    mon.name = model ? model : "";
    mon.position = {g.x * ms, g.y * ms};
    mon.size = {static_cast<uint32_t>(g.width * ms), static_cast<uint32_t>(g.height * ms)};
    mon.scale_factor = ms;
    return std::optional<Monitor>(mon);
  });
}

Result<bool> HostWindow::is_visible() const {
  return on_loop([&]() -> Result<bool> { return gtk_widget_get_visible(window_) && !faded_; });
}

Result<bool> HostWindow::is_minimized() const {
  return on_loop([&]() -> Result<bool> { return minimized_; });
}

// ---- writes ----

void HostWindow::move_to(PhysicalPosition p) {
  const int s = scale();
  pos_ = p;
  have_pos_ = true;
  if (!placed_) {
    placed_ = true;
    apply_geometry_hints();
  }
  gtk_window_move(GTK_WINDOW(window_), to_logical(p.x, s), to_logical(p.y, s));
  pending_pos_ = true;
  pending_pos_until_ = Mono::now() + kWriteHold;
}

Result<void> HostWindow::set_size(LogicalSize size) {
  return on_loop([&]() -> Result<void> {
    if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
      return err("invalid window size");
    const int s = scale();
    const int w = round_size(size.width);
    const int h = round_size(size.height);
    const PhysicalSize want{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
    // Without a compositor the window shows nothing of itself until its
    // page has drawn at the new size: as the server resizes it, what the
    // old shape takes in may be drawn at the new size before the page has
    // (black), ahead of the news of the new size.
    if (want != inner_ && record_.transparent && gtk_widget_get_realized(window_) &&
        !gdk_screen_is_composited(gtk_widget_get_screen(window_)))
      hide_until_drawn();
    resize_to(w, h);
    inner_ = want;
    pending_size_ = true;
    pending_size_until_ = Mono::now() + kWriteHold;
    // Should the size not change after all, the shape comes back once the
    // page has drawn.
    request_shape();
    return {};
  });
}

void HostWindow::resize_to(int width, int height) {
  hint_w_ = width;
  hint_h_ = height;
  apply_geometry_hints();
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void HostWindow::apply_geometry_hints() {
  GdkGeometry hints{};
  int flags = 0;
  if (!record_.resizable) {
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

Result<void> HostWindow::set_position(PhysicalPosition position) {
  return on_loop([&]() -> Result<void> {
    move_to(position);
    return {};
  });
}

Result<void> HostWindow::set_position(LogicalPosition position) {
  return on_loop([&]() -> Result<void> {
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) return err("invalid window position");
    const int s = scale();
    move_to({static_cast<int32_t>(std::lround(position.x * s)), static_cast<int32_t>(std::lround(position.y * s))});
    return {};
  });
}

Result<void> HostWindow::show() {
  return on_loop([&]() -> Result<void> {
    if (faded_) {
      faded_ = false;
      set_wm_opacity(gtk_widget_get_window(window_), true);
    }
    if (!gtk_widget_get_mapped(window_) && have_pos_) {
      const int s = scale();
      gtk_window_move(GTK_WINDOW(window_), to_logical(pos_.x, s), to_logical(pos_.y, s));
    }
    gtk_widget_show(window_);
    return {};
  });
}

Result<void> HostWindow::hide() {
  return on_loop([&]() -> Result<void> {
    if (can_fade()) {
      faded_ = true;
      settle_hidden_form();
    } else {
      gtk_widget_hide(window_);
    }
    return {};
  });
}

// A window that takes no pointer input is hidden by making it fully
// transparent while it stays mapped, where a compositor draws window
// opacity. An unmapped web view stops painting, and when it is mapped again
// its old picture stays on the screen until the web process catches up
// (up to seconds); a mapped one keeps its picture current, so the next
// show puts the page's present state on the screen at once. It cannot
// catch a click (its input shape is empty) nor be seen (opacity 0).
// Without a compositor the opacity would not be honoured: there it is
// unmapped as usual.
bool HostWindow::can_fade() const {
  return window_ && ignore_cursor_ && gdk_screen_is_composited(gtk_widget_get_screen(window_));
}

// Puts a hidden window in the form it should have now: faded and mapped
// while it can fade, else unmapped at full opacity.
void HostWindow::settle_hidden_form() {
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

Result<void> HostWindow::set_focus() {
  return on_loop([&]() -> Result<void> {
    GdkWindow* gw = gtk_widget_get_window(window_);
    guint32 t = GDK_CURRENT_TIME;
    if (gw && GDK_IS_X11_WINDOW(gw)) t = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(window_), t);
    return {};
  });
}

Result<void> HostWindow::minimize() {
  return on_loop([&]() -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> HostWindow::unminimize() {
  return on_loop([&]() -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> HostWindow::set_always_on_top(bool on) {
  return on_loop([&]() -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    return {};
  });
}

Result<void> HostWindow::set_skip_taskbar(bool on) {
  return on_loop([&]() -> Result<void> {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), on);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), on);
    return {};
  });
}

Result<void> HostWindow::set_ignore_cursor_events(bool ignore) {
  return on_loop([&]() -> Result<void> {
    ignore_cursor_ = ignore;
    apply_input_shape();
    settle_hidden_form();
    return {};
  });
}

void HostWindow::apply_input_shape() {
  if (!window_) return;
  if (ignore_cursor_) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, none);
    cairo_region_destroy(none);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
}

void HostWindow::apply_shadow_hint() {
  // Compositors that draw shadows of their own skip windows marked so.
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (record_.shadow || !gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  Atom prop = XInternAtom(dpy, "_COMPTON_SHADOW", False);
  unsigned long zero = 0;
  XChangeProperty(dpy, GDK_WINDOW_XID(gw), prop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&zero), 1);
}

Result<void> HostWindow::start_dragging() {
  return on_loop([&]() -> Result<void> {
    if (!gtk_widget_get_mapped(window_)) return err("the window is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err("no pointer device");
    // The page asks on a press, but the call may come after a quick click
    // has already let go: a move begun then would hang on the pointer until
    // the next click. Without the button held the move is over at once.
    GdkModifierType buttons = static_cast<GdkModifierType>(0);
    gdk_device_get_state(pointer, gtk_widget_get_window(window_), nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return {};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
    return {};
  });
}

void HostWindow::emit(const std::string& event, const Json& payload) {
  auto h = host();
  if (!h) return;
  std::string json = bridge::payload_text(payload);
  std::weak_ptr<HostWindow> self = weak_from_this();
  h->run_on_loop([self, event, json = std::move(json)] {
    if (auto w = self.lock()) w->deliver_event(event, json);
  });
}

// ---- events ----

void HostWindow::report(const WindowEvent& e) {
  if (auto h = host()) h->deliver_window_event(*this, e);
}

void HostWindow::observe_geometry() {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return;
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
  bool moved = false, resized = false;
  if (pos_known) {
    pos_ = seen_pos;
    have_pos_ = true;
    if (!have_reported_pos_) {
      reported_pos_ = pos_;
      have_reported_pos_ = true;
    } else if (pos_ != reported_pos_) {
      reported_pos_ = pos_;
      moved = true;
    }
  }
  if (size_known) {
    inner_ = seen_inner;
    if (inner_ != reported_size_) {
      reported_size_ = inner_;
      resized = true;
    }
  }
  if (moved) {
    WindowEvent e;
    e.kind = WindowEventKind::Moved;
    e.position = seen_pos;
    report(e);
  }
  if (resized) {
    // What lies under the pointer is no longer what its tooltip was for.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int px = 0, py = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &px, &py);
    hold_tooltips(px, py);
    reshape_after_resize();
  }
  if (resized && window_) {
    WindowEvent e;
    e.kind = WindowEventKind::Resized;
    e.size = seen_inner;
    report(e);
  }
}

gboolean HostWindow::on_configure(GtkWidget*, GdkEventConfigure*, HostWindow* self) {
  self->observe_geometry();
  return FALSE;
}

gboolean HostWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, HostWindow* self) {
  self->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean HostWindow::on_focus_in(GtkWidget*, GdkEvent*, HostWindow* self) {
  WindowEvent e;
  e.kind = WindowEventKind::Focused;
  e.focused = true;
  self->report(e);
  return FALSE;
}

gboolean HostWindow::on_focus_out(GtkWidget*, GdkEvent*, HostWindow* self) {
  WindowEvent e;
  e.kind = WindowEventKind::Focused;
  e.focused = false;
  self->report(e);
  return FALSE;
}

gboolean HostWindow::on_delete(GtkWidget*, GdkEvent*, HostWindow* self) {
  WindowEvent e;
  e.kind = WindowEventKind::CloseRequested;
  self->report(e);
  // The window stays: a destroyed window could not come back, and the
  // handler decides what a close means (see WindowEventKind).
  return TRUE;
}

void HostWindow::on_destroy(GtkWidget*, HostWindow* self) {
  auto keep = self->shared_from_this();
  if (self->composited_handler_) {
    g_signal_handler_disconnect(gtk_widget_get_screen(self->window_), self->composited_handler_);
    self->composited_handler_ = 0;
  }
  self->end_pulling();
  self->window_ = nullptr;
  self->view_ = nullptr;
  WindowEvent e;
  e.kind = WindowEventKind::Destroyed;
  self->report(e);
  if (auto h = self->host()) h->forget_window(self->record_.label);
}

void HostWindow::on_realize(GtkWidget*, HostWindow* self) {
  self->apply_input_shape();
  self->apply_shadow_hint();
  // Until the page says what it draws, nothing of the window shows where
  // its clear pixels would be black.
  if (self->record_.transparent && !gdk_screen_is_composited(gtk_widget_get_screen(self->window_)))
    self->apply_shape(std::vector<shape::RoundedRect>{});
  self->apply_server_background();
}

gboolean HostWindow::on_map_event(GtkWidget*, GdkEvent*, HostWindow* self) {
  // A window manager that frames the window (openbox) copies the input
  // shape to its frame only when told of a change, not when it takes the
  // window on at each map: tell it again, or the frame takes the clicks.
  if (self->ignore_cursor_) self->apply_input_shape();
  self->request_shape();
  return FALSE;
}

void HostWindow::on_scale_changed(GObject*, GParamSpec*, HostWindow* self) {
  WindowEvent e;
  e.kind = WindowEventKind::ScaleFactorChanged;
  e.scale_factor = self->scale();
  self->report(e);
}

// WebKit learns what lies under the pointer from its web process, after the
// fact, and sets the view's tooltip then: the title of a button pressed
// right after the pointer came onto it arrives after the press (which hides
// tooltips) and would show over whatever the press brought up (the panel
// in place of the bar), as the pointer has not moved to tell WebKit
// otherwise. From a press or a resize until the pointer moves the view
// shows no tooltip, and one shown goes at once.
void HostWindow::hold_tooltips(double x_root, double y_root) {
  tooltips_held_ = true;
  held_x_ = std::lround(x_root);
  held_y_ = std::lround(y_root);
  if (view_) gtk_widget_trigger_tooltip_query(GTK_WIDGET(view_));
}

gboolean HostWindow::on_view_press(GtkWidget*, GdkEventButton* e, HostWindow* self) {
  self->hold_tooltips(e->x_root, e->y_root);
  return FALSE;
}

gboolean HostWindow::on_view_motion(GtkWidget*, GdkEventMotion* e, HostWindow* self) {
  if (self->tooltips_held_ && (std::lround(e->x_root) != self->held_x_ || std::lround(e->y_root) != self->held_y_))
    self->tooltips_held_ = false;
  return FALSE;
}

gboolean HostWindow::on_query_tooltip(GtkWidget* w, gint, gint, gboolean, GtkTooltip*, HostWindow* self) {
  if (!self->tooltips_held_) return FALSE;  // WebKit's own answer follows
  g_signal_stop_emission_by_name(w, "query-tooltip");
  return FALSE;
}

namespace {

// One page call's reply: answered exactly once, on the loop thread. A
// reply that nobody answered is answered with an error when the last
// holder lets go of it, so the page never waits forever.
class ReplySlot {
 public:
  ReplySlot(std::weak_ptr<GtkHost> host, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : host_(std::move(host)), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~ReplySlot() { answer(err("the command ended without an answer")); }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void answer(Result<Json> r) {
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    auto deliver = [reply, ctx, r = std::move(r)] {
      if (r) {
        // The answer goes as its JSON text, which the page parses: an
        // object handed over as a value reaches the page with its keys in
        // an order of WebKit's choosing, not the order the answer has.
        std::string text = r->dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, r.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    auto h = host_.lock();
    if (!h) return;  // the process is ending; the page goes with it
    if (h->on_loop_thread())
      deliver();
    else
      h->run_on_loop(std::move(deliver));
  }

 private:
  std::weak_ptr<GtkHost> host_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> answered_{false};
};

}  // namespace

gboolean HostWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                HostWindow* self) {
  auto h = self->host();
  if (!h || !self->view_) {
    webkit_script_message_reply_return_error_message(reply, "the window is closing");
    return TRUE;
  }
  // Only a document of our own origin may call: every frame of such a page
  // is of our origin too (the policy allows no other, navigation elsewhere
  // is refused), so the main document's address decides.
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (!uri || !bridge::is_own_origin(uri)) {
    log::warn(kLogTarget, "refused a command call of window {} from {}", self->record_.label, uri ? uri : "(none)");
    webkit_script_message_reply_return_error_message(reply, "command calls are only accepted from pelno://localhost");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "";
  g_free(json);
  if (text.find(bridge::kPullCommand) != std::string::npos) {
    auto call = bridge::read_call(text);
    if (call && call->cmd == bridge::kPullCommand) {
      self->take_pull(reply, jsc_value_get_context(value));
      return TRUE;
    }
  }
  auto slot = std::make_shared<ReplySlot>(h, reply, jsc_value_get_context(value));
  h->dispatch_call(self->record_.label, text, [slot](Result<Json> r) { slot->answer(std::move(r)); });
  return TRUE;
}

gboolean HostWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      HostWindow* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !bridge::is_own_origin(uri)) {
    log::warn(kLogTarget, "refused navigation of window {} to {}", self->record_.label, uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void HostWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, HostWindow* self) {
  // A new document pulls its events only once its bridge asks.
  if (event == WEBKIT_LOAD_STARTED) self->end_pulling();
  if (event != WEBKIT_LOAD_FINISHED) return;
  self->request_shape();
  const char* uri = webkit_web_view_get_uri(view);
  log::info(kLogTarget, "window {} loaded {}", self->record_.label, uri ? uri : "");
}

void HostWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, HostWindow* self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory";
  log::error(kLogTarget, "the web process of window {} {}; reloading {}", self->record_.label, why, self->record_.page);
  if (self->view_) webkit_web_view_load_uri(self->view_, bridge::page_url(self->record_.page).c_str());
}

// ---- file drops: native drops become the pelno://drag-* events ----

void HostWindow::emit_drag(const char* event, const Json& payload) {
  deliver_event(event, bridge::payload_text(payload));
}

void HostWindow::reset_drag() {
  drag_active_ = drag_entered_ = drag_have_data_ = drag_want_drop_ = false;
  drag_paths_.clear();
  if (drag_leave_source_) {
    g_source_remove(drag_leave_source_);
    drag_leave_source_ = 0;
  }
}

gboolean HostWindow::on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, HostWindow* self) {
  if (!self->drag_active_ && !offers_uri_list(ctx)) return FALSE;  // not files: the web view's own
  if (self->drag_leave_source_) {
    g_source_remove(self->drag_leave_source_);
    self->drag_leave_source_ = 0;
  }
  const int s = self->scale();
  self->drag_pos_ = {x * s, y * s};
  if (!self->drag_active_) {
    self->drag_active_ = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (self->drag_entered_) {
    self->emit_drag("pelno://drag-over", {{"position", {{"x", self->drag_pos_.x}, {"y", self->drag_pos_.y}}}});
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void HostWindow::on_drag_leave(GtkWidget* w, GdkDragContext*, guint, HostWindow* self) {
  if (!self->drag_active_) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  // GTK sends a leave right before every drop: wait a turn to tell them apart.
  if (self->drag_leave_source_) g_source_remove(self->drag_leave_source_);
  self->drag_leave_source_ = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* me = static_cast<HostWindow*>(p);
        me->drag_leave_source_ = 0;
        bool entered = me->drag_entered_;
        me->reset_drag();
        if (entered) me->emit_drag("pelno://drag-leave", Json());
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean HostWindow::on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, HostWindow* self) {
  if (!self->drag_active_) return FALSE;
  if (self->drag_leave_source_) {
    g_source_remove(self->drag_leave_source_);
    self->drag_leave_source_ = 0;
  }
  const int s = self->scale();
  self->drag_pos_ = {x * s, y * s};
  if (self->drag_have_data_) {
    self->emit_drag("pelno://drag-drop",
                    bridge::drop_payload(self->drag_paths_, {{"x", self->drag_pos_.x}, {"y", self->drag_pos_.y}}));
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    self->reset_drag();
  } else {
    self->drag_want_drop_ = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  return TRUE;
}

void HostWindow::on_drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                       guint time, HostWindow* self) {
  if (!self->drag_active_) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint len = gtk_selection_data_get_length(data);
  std::string text = (bytes && len > 0) ? std::string(reinterpret_cast<const char*>(bytes), len) : std::string();
  self->drag_paths_ = bridge::paths_from_uri_list(text);
  self->drag_have_data_ = true;
  const Json position = {{"x", self->drag_pos_.x}, {"y", self->drag_pos_.y}};
  if (!self->drag_entered_) {
    self->drag_entered_ = true;
    self->emit_drag("pelno://drag-enter", bridge::drop_payload(self->drag_paths_, position));
  }
  if (self->drag_want_drop_) {
    self->emit_drag("pelno://drag-drop", bridge::drop_payload(self->drag_paths_, position));
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    self->reset_drag();
  }
}

}  // namespace fw::gtk
