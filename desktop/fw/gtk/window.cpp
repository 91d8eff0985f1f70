#include "fw/gtk/window.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "fw/gtk/log_target.hpp"
#include "fw/gtk/x11_window.hpp"
#include "fw/log.hpp"
#include "fw/page_bridge.hpp"

namespace fw::gtk {
namespace {

int round_size(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

}  // namespace

HostWindow::HostWindow(std::weak_ptr<GtkHost> host, WindowRecord record)
    : host_(std::move(host)), record_(std::move(record)) {}

HostWindow::~HostWindow() {
  if (composited_handler_) g_signal_handler_disconnect(gdk_screen_get_default(), composited_handler_);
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

int HostWindow::scale() const { return scale_of(window_); }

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
  // size hints (see WindowGeometry); GTK's own non-resizable mode sizes the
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

  geometry_.attach(window_, record_.resizable);
  visibility_.attach(window_);
  std::optional<GdkPoint> place;
  if (record_.position)
    place = GdkPoint{static_cast<int>(std::lround(record_.position->x)),
                     static_cast<int>(std::lround(record_.position->y))};
  geometry_.start(round_size(record_.inner_size.width), round_size(record_.inner_size.height), place);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  if (record_.transparent) {
    composited_handler_ =
        g_signal_connect(gtk_widget_get_screen(window_), "composited-changed", G_CALLBACK(on_composited_changed), this);
    shape_.attach({window_, view_, record_.label, h->options().shape_paint_wait,
                   [this] { return geometry_.size_pending(); }, weak_from_this()});
  }
  policy_.attach(view_, record_.label);
  // The events may change what the page draws.
  pull_.attach(view_, record_.label, h->options().pull_hold, [this] { shape_.request(); });
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  tooltips_.attach(GTK_WIDGET(view_));
  if (record_.file_drop)
    drop_.attach(
        view_, [this](const char* event, const Json& payload) { deliver_event(event, bridge::payload_text(payload)); });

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
  shape_.request();
}

void HostWindow::deliver_event(std::string_view event, const std::string& payload_json) {
  if (!view_) return;
  if (!pull_.pulling()) {
    run_script(bridge::event_script_of_text(event, payload_json));
    return;
  }
  pull_.queue(bridge::event_delivery(event, payload_json));
}

void HostWindow::deliver_channel(uint64_t channel, const std::string& message_json) {
  if (!view_) return;
  if (!pull_.pulling()) {
    run_script(bridge::channel_script_of_text(channel, message_json));
    return;
  }
  pull_.queue(bridge::channel_delivery(channel, message_json));
}

void HostWindow::on_composited_changed(GdkScreen*, HostWindow* self) {
  if (!self->window_) return;
  log::info(kLogTarget, "window {}: the screen is {} composited", self->record_.label,
            composited(self->window_) ? "now" : "no longer");
  self->visibility_.settle();
  self->shape_.composited_changed();
}

// ---- reads ----

Result<double> HostWindow::scale_factor() const {
  return on_loop([&]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<PhysicalPosition> HostWindow::outer_position() const {
  return on_loop([&]() -> Result<PhysicalPosition> { return geometry_.outer_position(); });
}

Result<PhysicalSize> HostWindow::inner_size() const {
  return on_loop([&]() -> Result<PhysicalSize> { return geometry_.inner_size(); });
}

Result<PhysicalSize> HostWindow::outer_size() const {
  return on_loop([&]() -> Result<PhysicalSize> { return geometry_.outer_size(); });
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
      const PhysicalPosition pos = geometry_.last_position();
      m = gdk_display_get_monitor_at_point(display, to_logical(pos.x, s), to_logical(pos.y, s));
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
  return on_loop([&]() -> Result<bool> { return visibility_.visible(); });
}

Result<bool> HostWindow::is_minimized() const {
  return on_loop([&]() -> Result<bool> { return visibility_.minimized(); });
}

// ---- writes ----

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
    if (want != geometry_.inner_size() && record_.transparent && gtk_widget_get_realized(window_) &&
        !composited(window_))
      shape_.hide_until_drawn();
    geometry_.resize(w, h);
    // Should the size not change after all, the shape comes back once the
    // page has drawn.
    shape_.request();
    return {};
  });
}

Result<void> HostWindow::set_position(PhysicalPosition position) {
  return on_loop([&]() -> Result<void> {
    geometry_.move_to(position);
    return {};
  });
}

Result<void> HostWindow::set_position(LogicalPosition position) {
  return on_loop([&]() -> Result<void> {
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) return err("invalid window position");
    const int s = scale();
    geometry_.move_to(
        {static_cast<int32_t>(std::lround(position.x * s)), static_cast<int32_t>(std::lround(position.y * s))});
    return {};
  });
}

Result<void> HostWindow::show() {
  return on_loop([&]() -> Result<void> {
    visibility_.unfade();
    geometry_.restore_place();
    gtk_widget_show(window_);
    return {};
  });
}

Result<void> HostWindow::hide() {
  return on_loop([&]() -> Result<void> {
    visibility_.hide();
    return {};
  });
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
    visibility_.set_ignore_cursor(ignore);
    return {};
  });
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
  const WindowGeometry::Change change = geometry_.observe();
  if (change.moved) {
    WindowEvent e;
    e.kind = WindowEventKind::Moved;
    e.position = change.position;
    report(e);
  }
  if (change.resized) {
    // What lies under the pointer is no longer what its tooltip was for.
    tooltips_.hold_at_pointer();
    shape_.after_resize();
  }
  if (change.resized && window_) {
    WindowEvent e;
    e.kind = WindowEventKind::Resized;
    e.size = change.size;
    report(e);
  }
}

gboolean HostWindow::on_configure(GtkWidget*, GdkEventConfigure*, HostWindow* self) {
  self->observe_geometry();
  return FALSE;
}

gboolean HostWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, HostWindow* self) {
  self->visibility_.set_minimized((e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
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
  self->pull_.detach();
  self->shape_.detach();
  self->tooltips_.detach();
  self->geometry_.detach();
  self->visibility_.detach();
  self->window_ = nullptr;
  self->view_ = nullptr;
  WindowEvent e;
  e.kind = WindowEventKind::Destroyed;
  self->report(e);
  if (auto h = self->host()) h->forget_window(self->record_.label);
}

void HostWindow::on_realize(GtkWidget*, HostWindow* self) {
  self->visibility_.apply_input_shape();
  self->apply_shadow_hint();
  // Until the page says what it draws, nothing of the window shows where
  // its clear pixels would be black.
  self->shape_.realized();
}

gboolean HostWindow::on_map_event(GtkWidget*, GdkEvent*, HostWindow* self) {
  self->visibility_.mapped();
  self->shape_.request();
  return FALSE;
}

void HostWindow::on_scale_changed(GObject*, GParamSpec*, HostWindow* self) {
  WindowEvent e;
  e.kind = WindowEventKind::ScaleFactorChanged;
  e.scale_factor = self->scale();
  self->report(e);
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
  if (!self->policy_.accepts_calls(self->view_)) {
    webkit_script_message_reply_return_error_message(reply, "command calls are only accepted from pelno://localhost");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "";
  g_free(json);
  if (text.find(bridge::kPullCommand) != std::string::npos) {
    auto call = bridge::read_call(text);
    if (call && call->cmd == bridge::kPullCommand) {
      self->pull_.take(reply, jsc_value_get_context(value));
      return TRUE;
    }
  }
  auto slot = std::make_shared<ReplySlot>(h, reply, jsc_value_get_context(value));
  h->dispatch_call(self->record_.label, text, [slot](Result<Json> r) { slot->answer(std::move(r)); });
  return TRUE;
}

void HostWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, HostWindow* self) {
  // A new document pulls its events only once its bridge asks.
  if (event == WEBKIT_LOAD_STARTED) self->pull_.end();
  if (event != WEBKIT_LOAD_FINISHED) return;
  self->shape_.request();
  const char* uri = webkit_web_view_get_uri(view);
  log::info(kLogTarget, "window {} loaded {}", self->record_.label, uri ? uri : "");
}

void HostWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, HostWindow* self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory";
  log::error(kLogTarget, "the web process of window {} {}; reloading {}", self->record_.label, why, self->record_.page);
  if (self->view_) webkit_web_view_load_uri(self->view_, bridge::page_url(self->record_.page).c_str());
}

}  // namespace fw::gtk
