#pragma once
// The headless host: no windows on screen, every emitted event recorded in
// order. Windows, monitors and the tray are plain data that tests set up,
// inspect and make fail.
//
// The host's delivery thread plays the event loop: event listeners, window
// events, tray events and run_on_loop work all run there, one at a time, in
// the order they were queued.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fw/app.hpp"
#include "fw/host.hpp"

namespace fw::headless {

struct EmittedEvent {
  std::string event;
  Json payload;
  std::string target;  // empty: every window; else the one window's label
};

// The window operations a test can make fail.
enum class WindowOp {
  ScaleFactor,
  OuterPosition,
  OuterSize,
  InnerSize,
  CurrentMonitor,
  IsVisible,
  SetSize,
  SetPosition,
  Show,
  Hide,
  SetFocus,
  SetIgnoreCursorEvents,
  StartDragging,
  Minimize,
};

class HeadlessHost;

// One window as data. Geometry is physical: the outer rectangle equals the
// inner one (headless windows have no frame). The scale factor is the one
// set on the window, else its monitor's, else 1.0.
class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessHost> host, WindowRecord record, PhysicalPosition position, PhysicalSize size);

  // ---- fw::Window ----
  std::string label() const override;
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

  // ---- for tests: state without faults ----
  const WindowRecord& record() const { return record_; }
  PhysicalPosition position() const;
  PhysicalSize size() const;
  bool visible() const;
  bool focused() const;
  bool ignores_cursor() const;
  bool always_on_top() const;
  bool skip_taskbar() const;
  int drag_count() const;

  // Geometry changed from outside the program (the user, the window
  // manager): the same events as the program's own changes.
  void move_to(PhysicalPosition position);
  void resize_to(PhysicalSize size);
  // The window manager asks to close the window: the event only.
  void request_close();
  // Places the window without any event (test set-up).
  void place(PhysicalPosition position, PhysicalSize size);
  // A fixed scale factor instead of the monitor's (nothing: the monitor's).
  void set_scale_override(std::optional<double> scale);

  // Makes `op` fail with `text` until healed.
  void fail(WindowOp op, std::string text);
  void heal(WindowOp op);
  void heal_all();
  // Runs `fn` once, on the calling thread, just before the next `op` does
  // its work: a place to let something happen between two steps of the
  // program.
  void before(WindowOp op, std::function<void()> fn);

 private:
  Result<void> fault(WindowOp op) const;  // runs a `before` hook, then takes mu_
  double scale_locked() const;            // mu_ held
  void set_geometry(std::optional<PhysicalPosition> pos, std::optional<PhysicalSize> size, bool notify);

  std::weak_ptr<HeadlessHost> host_;
  const WindowRecord record_;
  mutable std::mutex mu_;
  PhysicalPosition position_;
  PhysicalSize size_;
  std::optional<double> scale_override_;
  bool visible_ = false;
  bool minimized_ = false;
  bool ignore_cursor_ = false;
  bool always_on_top_ = false;
  bool skip_taskbar_ = false;
  int drags_ = 0;
  std::map<WindowOp, std::string> faults_;
  mutable std::map<WindowOp, std::function<void()>> before_;
};

struct TrayRecordCopy {
  TrayRecord record;
  TrayHandlers handlers;
};

class HeadlessHost final : public Host, public std::enable_shared_from_this<HeadlessHost> {
 public:
  HeadlessHost();
  ~HeadlessHost() override;

  // Records the event at once; listeners hear of it on the host's own
  // delivery thread, in emit order, never inside the caller.
  void emit(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& name) const;
  void clear();

  // Waits until an event named `name` (and matching `pred`, when given) has
  // been recorded; returns it, or nothing after `timeout`.
  std::optional<EmittedEvent> wait_for(const std::string& name, std::chrono::milliseconds timeout,
                                       std::function<bool(const Json&)> pred = nullptr) const;
  // Waits until at least `n` events named `name` have been recorded.
  bool wait_for_count(const std::string& name, size_t n, std::chrono::milliseconds timeout) const;

  // Called on the delivery thread for every event, in order.
  void add_listener(std::function<void(const EmittedEvent&)> listener);
  // Off: events only go to the listeners and are not kept (a long run).
  void set_recording(bool on);

  // ---- windows ----
  std::shared_ptr<Window> window(const std::string& label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  Result<std::shared_ptr<Window>> create_window(const WindowRecord& record) override;
  // The headless window with this label, or null.
  std::shared_ptr<HeadlessWindow> headless_window(const std::string& label) const;
  // The next creation of a window with this label fails with `text`.
  void fail_create_window(const std::string& label, std::string text);
  // Takes a window away (as if it had been destroyed).
  void remove_window(const std::string& label);
  // The label of the window that has the focus (empty: none).
  std::string focused_label() const;

  // ---- monitors (physical desktop coordinates) ----
  // One 1920 x 1080 monitor at (0, 0) with scale 1.0 until set.
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;
  // The monitor that holds the most of the rectangle; nothing when it
  // overlaps none.
  std::optional<Monitor> monitor_for(PhysicalPosition position, PhysicalSize size) const;

  // ---- the event loop ----
  void run_on_loop(std::function<void()> fn) override;
  bool on_loop_thread() const override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  // Waits until everything queued on the loop (and everything that queued
  // in turn) has run.
  bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // A page's command call through the invoke handler, made on the loop
  // thread as a page's call would be; the future holds the answer.
  std::future<Result<Json>> call(const std::string& label, const std::string& cmd, const Json& args);

  // ---- tray ----
  Result<void> create_tray(const TrayRecord& record, TrayHandlers handlers) override;
  std::optional<TrayRecord> tray() const;
  // The next create_tray fails with `text`.
  void fail_create_tray(std::string text);
  // A mouse event on the icon / a menu choice, delivered on the loop.
  void tray_event(const TrayEvent& event);
  void tray_menu(const std::string& id);

  // ---- process ----
  void exit(int code) override;
  void restart() override;
  std::optional<int> exit_code() const;
  int restart_count() const;

  // Used by the windows: queues a window event on the loop.
  void queue_window_event(std::shared_ptr<HeadlessWindow> window, WindowEvent event);
  void note_focus(const std::string& label);

 private:
  struct Loop;  // the work the delivery thread goes through, shared with it
  static void deliver_loop(const std::shared_ptr<Loop>& loop);
  void post(std::function<void()> fn);

  using Listeners = std::vector<std::function<void(const EmittedEvent&)>>;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::shared_ptr<const Listeners> listeners_;
  bool recording_ = true;

  // windows, monitors, tray and process, under their own lock
  mutable std::mutex win_mu_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  std::map<std::string, std::string> create_faults_;
  std::vector<Monitor> monitors_;
  std::string focused_;
  std::optional<TrayRecordCopy> tray_;
  std::string tray_fault_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  InvokeHandler invoke_;
  WindowEventHandler window_events_;

  std::shared_ptr<Loop> loop_;
  std::thread delivery_;  // last: started once everything above exists
};

}  // namespace fw::headless
