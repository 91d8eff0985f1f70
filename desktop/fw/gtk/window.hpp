#pragma once
// One window of the GTK host: a GtkWindow holding one WebKitWebView.
// Internal to the host; everything here runs on the loop thread except the
// fw::Window operations, which marshal themselves onto it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fw/gtk/gtk_host.hpp"
#include "fw/shape.hpp"

namespace fw::gtk {

class HostWindow final : public Window, public std::enable_shared_from_this<HostWindow> {
 public:
  HostWindow(std::weak_ptr<GtkHost> host, WindowRecord record);
  ~HostWindow() override;

  // Creates the widgets and loads the page (loop thread). `related` is the
  // view whose web process this one shares (null: a process of its own).
  void build(WebKitWebView* related, bool controlled_by_automation);
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  // Runs a script in the page (loop thread).
  void run_script(const std::string& script);
  // Hands an event or a channel message (its JSON text) to the page (loop
  // thread): into the batch its bridge pulls when the page pulls its
  // events, else as a script run in the page.
  void deliver_event(std::string_view event, const std::string& payload_json);
  void deliver_channel(uint64_t channel, const std::string& message_json);

  std::string label() const override { return record_.label; }
  Result<double> scale_factor() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<void> set_size(LogicalSize size) override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> set_position(LogicalPosition position) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> set_always_on_top(bool on) override;
  Result<void> set_skip_taskbar(bool on) override;
  Result<void> set_ignore_cursor_events(bool ignore) override;
  Result<void> start_dragging() override;
  void emit(const std::string& event, const Json& payload) override;

 private:
  using Mono = std::chrono::steady_clock;
  std::shared_ptr<GtkHost> host() const;
  template <class F>
  auto on_loop(F fn) const -> decltype(fn());

  int scale() const;
  void move_to(PhysicalPosition p);
  void resize_to(int width, int height);
  void apply_geometry_hints();
  void apply_input_shape();
  void apply_shadow_hint();
  void request_shape();
  void apply_shape(const std::optional<std::vector<shape::RoundedRect>>& rects);
  void narrow_shape(const std::vector<shape::RoundedRect>& rects);
  void await_painting(uint64_t generation);
  void shape_settled();
  void grow_shape(uint64_t generation);
  void reshape_after_resize();
  void hide_until_drawn();
  void apply_server_background();
  bool can_fade() const;
  void settle_hidden_form();
  void observe_geometry();
  void hold_tooltips(double x_root, double y_root);
  void report(const WindowEvent& e);
  void reset_drag();
  void emit_drag(const char* event, const Json& payload);
  void queue_delivery(std::string delivery);
  void ring();
  void take_pull(WebKitScriptMessageReply* reply, JSCContext* ctx);
  void answer_pull();
  void release_pull();
  void refuse_pull(const char* why);
  void end_pulling();

  // GTK and WebKit signal handlers.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, HostWindow* self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, HostWindow* self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, HostWindow* self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, HostWindow* self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, HostWindow* self);
  static void on_destroy(GtkWidget*, HostWindow* self);
  static void on_realize(GtkWidget*, HostWindow* self);
  static gboolean on_map_event(GtkWidget*, GdkEvent*, HostWindow* self);
  static void on_scale_changed(GObject*, GParamSpec*, HostWindow* self);
  static gboolean on_view_press(GtkWidget*, GdkEventButton* e, HostWindow* self);
  static gboolean on_view_motion(GtkWidget*, GdkEventMotion* e, HostWindow* self);
  static gboolean on_query_tooltip(GtkWidget* w, gint, gint, gboolean, GtkTooltip*, HostWindow* self);
  static void on_composited_changed(GdkScreen*, HostWindow* self);
  static void on_shape_measured(GObject* view, GAsyncResult* result, gpointer data);
  static void on_shape_painted(GObject* view, GAsyncResult* result, gpointer data);
  static gboolean on_drawn(GtkWidget*, cairo_t*, HostWindow* self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             HostWindow* self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   HostWindow* self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, HostWindow* self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, HostWindow* self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, HostWindow* self);
  static void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint time, HostWindow* self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, HostWindow* self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                                    guint time, HostWindow* self);

  std::weak_ptr<GtkHost> host_;
  WindowRecord record_;
  ::GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  // Geometry (loop thread). X11 moves and resizes are asynchronous: what
  // was last written is what the window is, until the server tells
  // otherwise or the write has had its time.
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
  bool minimized_ = false;
  bool ignore_cursor_ = false;
  // Hidden by full transparency rather than unmapped (see settle_hidden_form).
  bool faded_ = false;

  // The window's shape where the screen shows no transparency (see
  // request_shape): a measure of the page under way, another one asked
  // for meanwhile, whether a shape is set, and a measured shape that waits
  // until the page has drawn what it takes in.
  struct ShapeCall {
    std::weak_ptr<HostWindow> window;
    uint64_t generation = 0;
  };
  gulong composited_handler_ = 0;
  uint64_t shape_generation_ = 0;
  int shape_waits_ = 0;
  Mono::time_point shape_pending_until_;
  bool shape_pending_ = false;
  bool shape_again_ = false;
  bool shaped_ = false;
  std::optional<std::vector<shape::RoundedRect>> shape_unpainted_;
  // The page has drawn its frames for shape_unpainted_: it is set once the
  // window has been drawn at its size after them.
  bool shape_frames_done_ = false;
  // The page's pull of its events (loop thread): the document now shown has
  // asked for them at least once; its waiting request; it has been rung and
  // has not asked since; what waits for it.
  bool pulling_ = false;
  WebKitScriptMessageReply* pull_reply_ = nullptr;
  JSCContext* pull_ctx_ = nullptr;
  guint pull_timeout_ = 0;
  bool rung_ = false;
  std::vector<std::string> outbox_;
  bool outbox_overflowed_ = false;

  // Tooltips are held back from a press or a resize until the pointer next
  // moves (see hold_tooltips): where it was pressed, on the screen.
  bool tooltips_held_ = false;
  long held_x_ = 0, held_y_ = 0;

  // A file drag over the view (loop thread).
  bool drag_active_ = false;
  bool drag_entered_ = false;
  bool drag_have_data_ = false;
  bool drag_want_drop_ = false;
  guint drag_leave_source_ = 0;
  PhysicalPosition drag_pos_;
  std::vector<std::string> drag_paths_;
};

}  // namespace fw::gtk
