#pragma once
// One window of the GTK host: a GtkWindow holding one WebKitWebView.
// Internal to the host; everything here runs on the loop thread except the
// fw::Window operations, which marshal themselves onto it. Each job has a
// part of its own: the geometry (window_geometry), the shape without a
// compositor (window_shape), the page's pull of its events (event_pull),
// file drops (file_drop), what the page may do (page_policy), tooltips
// (tooltip_hold) and the hidden form (window_visibility); the window joins
// them to its widgets and signals.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fw/gtk/event_pull.hpp"
#include "fw/gtk/file_drop.hpp"
#include "fw/gtk/gtk_host.hpp"
#include "fw/gtk/page_policy.hpp"
#include "fw/gtk/tooltip_hold.hpp"
#include "fw/gtk/window_geometry.hpp"
#include "fw/gtk/window_shape.hpp"
#include "fw/gtk/window_visibility.hpp"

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
  std::shared_ptr<GtkHost> host() const;
  template <class F>
  auto on_loop(F fn) const -> decltype(fn());

  int scale() const;
  void apply_shadow_hint();
  void observe_geometry();
  void report(const WindowEvent& e);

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
  static void on_composited_changed(GdkScreen*, HostWindow* self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             HostWindow* self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, HostWindow* self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, HostWindow* self);

  std::weak_ptr<GtkHost> host_;
  WindowRecord record_;
  ::GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  gulong composited_handler_ = 0;

  WindowGeometry geometry_;
  WindowShape shape_;
  EventPull pull_;
  FileDrop drop_;
  PagePolicy policy_;
  TooltipHold tooltips_;
  WindowVisibility visibility_;
};

}  // namespace fw::gtk
