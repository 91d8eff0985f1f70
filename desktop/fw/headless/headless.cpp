/*
 * Stands in for a screen and its event loop with state held in memory. A window operation that can
 * be made to fail first asks fault(), then changes fields under the window's own mu_; geometry
 * changes become events that the host posts to a queue. One thread works through the queue and
 * runs handlers and listeners with no host lock held, so they may call back into the host. Events
 * and listeners live under the host's mu_, the rest of its data under win_mu_. A window asks for
 * its monitor while holding its own mu_, so code under win_mu_ must not call locking window
 * methods.
 */
#include "fw/headless/headless.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "fw/thread_guard.hpp"

namespace fw::headless {

// ---- geometry helpers ----

namespace {

// Logical to physical as the host converts: to the nearest pixel,
// saturated to the receiving type (NaN gives 0).
int32_t round_i32(double v) {
  // NaN fails both range tests below and would reach the cast, which is undefined for values the
  // integer cannot hold. Halves round away from zero: 2.5 gives 3, -2.5 gives -3.
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

uint32_t round_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  v = std::round(v);
  if (v >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// Length shared by two half-open ranges: 0..1920 and 1800..2200 share 120, and ranges that only
// touch share nothing.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  int64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
  return hi > lo ? hi - lo : 0;
}

}  // namespace

// ---- windows ----

HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessHost> host, WindowRecord record, PhysicalPosition position,
                               PhysicalSize size)
    : host_(std::move(host)), record_(std::move(record)), position_(position), size_(size) {
  // Read from record_, as the parameter has been moved from by now.
  visible_ = record_.visible;
  always_on_top_ = record_.always_on_top;
  skip_taskbar_ = record_.skip_taskbar;
}

// Locks mu_ itself, so callers must not hold it yet.
Result<void> HeadlessWindow::fault(WindowOp op) const {
  std::function<void()> first;
  {
    std::lock_guard lk(mu_);
    if (auto hook = before_.find(op); hook != before_.end()) {
      // The hook leaves the map before it runs and runs without mu_, so it may use this window
      // freely, even set a new hook. Faults are looked up only afterwards: a hook that calls
      // fail() for the same op makes this very call fail.
      first = std::move(hook->second);
      before_.erase(hook);
    }
  }
  if (first) first();
  std::lock_guard lk(mu_);
  auto it = faults_.find(op);
  if (it != faults_.end()) return err(it->second);
  return {};
}

// The monitor is looked up at each call, so a move or a new set of monitors changes the scale with
// no further step.
double HeadlessWindow::scale_locked() const {
  if (scale_override_) return *scale_override_;
  if (auto host = host_.lock())
    if (auto mon = host->monitor_for(position_, size_)) return mon->scale_factor;
  return 1.0;
}

std::string HeadlessWindow::label() const { return record_.label; }

Result<double> HeadlessWindow::scale_factor() const {
  PELNO_TRY(f, fault(WindowOp::ScaleFactor));
  std::lock_guard lk(mu_);
  return scale_locked();
}

Result<PhysicalPosition> HeadlessWindow::outer_position() const {
  PELNO_TRY(f, fault(WindowOp::OuterPosition));
  return position();
}

Result<PhysicalSize> HeadlessWindow::outer_size() const {
  PELNO_TRY(f, fault(WindowOp::OuterSize));
  return size();
}

Result<PhysicalSize> HeadlessWindow::inner_size() const {
  PELNO_TRY(f, fault(WindowOp::InnerSize));
  return size();
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
  PELNO_TRY(f, fault(WindowOp::CurrentMonitor));
  auto host = host_.lock();
  // With the host gone the answer is "no monitor", not an error.
  if (!host) return std::optional<Monitor>();
  return host->monitor_for(position(), size());
}

Result<bool> HeadlessWindow::is_visible() const {
  PELNO_TRY(f, fault(WindowOp::IsVisible));
  return visible();
}

// WindowOp has no entry for this call, so it takes neither a fault nor a hook; the same holds for
// unminimize, set_always_on_top and set_skip_taskbar.
Result<bool> HeadlessWindow::is_minimized() const {
  std::lock_guard lk(mu_);
  return minimized_;
}

// Only a value that differs from the present one counts as a change, so setting the same geometry
// twice queues nothing the second time. When both change, Resized is queued before Moved.
void HeadlessWindow::set_geometry(std::optional<PhysicalPosition> pos, std::optional<PhysicalSize> size, bool notify) {
  bool moved = false, resized = false;
  PhysicalPosition new_pos;
  PhysicalSize new_size;
  {
    std::lock_guard lk(mu_);
    if (pos && *pos != position_) {
      position_ = *pos;
      moved = true;
    }
    if (size && *size != size_) {
      size_ = *size;
      resized = true;
    }
    new_pos = position_;
    new_size = size_;
  }
  if (!notify) return;
  auto host = host_.lock();
  if (!host) return;
  if (resized) {
    WindowEvent ev;
    ev.kind = WindowEventKind::Resized;
    ev.size = new_size;
    // The queued event shares ownership of the window, which therefore lives until the handler has
    // run, even if it is removed meanwhile. shared_from_this needs a window owned by a shared_ptr,
    // as create_window makes it.
    host->queue_window_event(shared_from_this(), ev);
  }
  if (moved) {
    WindowEvent ev;
    ev.kind = WindowEventKind::Moved;
    ev.position = new_pos;
    host->queue_window_event(shared_from_this(), ev);
  }
}

Result<void> HeadlessWindow::set_size(LogicalSize size) {
  if (auto f = fault(WindowOp::SetSize); !f) return f;
  // The scale is read in a block of its own because set_geometry locks mu_ again and the mutex is
  // not recursive. At scale 1.5 a logical 100.5 x 80 becomes 150.75 x 120, stored as 151 x 120.
  double s;
  {
    std::lock_guard lk(mu_);
    s = scale_locked();
  }
  set_geometry(std::nullopt, PhysicalSize{round_u32(size.width * s), round_u32(size.height * s)}, true);
  return {};
}

Result<void> HeadlessWindow::set_position(PhysicalPosition position) {
  if (auto f = fault(WindowOp::SetPosition); !f) return f;
  set_geometry(position, std::nullopt, true);
  return {};
}

Result<void> HeadlessWindow::set_position(LogicalPosition position) {
  if (auto f = fault(WindowOp::SetPosition); !f) return f;
  double s;
  {
    std::lock_guard lk(mu_);
    // This is the scale where the window lies now, not where it is going: at 1.5, x = -10.5 gives
    // -15.75, stored as -16.
    s = scale_locked();
  }
  set_geometry(PhysicalPosition{round_i32(position.x * s), round_i32(position.y * s)}, std::nullopt, true);
  return {};
}

Result<void> HeadlessWindow::show() {
  if (auto f = fault(WindowOp::Show); !f) return f;
  std::lock_guard lk(mu_);
  visible_ = true;
  // Showing also undoes a minimize; it neither takes the focus nor queues an event.
  minimized_ = false;
  return {};
}

void HeadlessWindow::request_close() {
  auto host = host_.lock();
  if (!host) return;
  WindowEvent ev;
  ev.kind = WindowEventKind::CloseRequested;
  host->queue_window_event(shared_from_this(), ev);
}

Result<void> HeadlessWindow::hide() {
  if (auto f = fault(WindowOp::Hide); !f) return f;
  {
    std::lock_guard lk(mu_);
    visible_ = false;
  }
  // Only the window that has the focus gives it up, and no other window receives it.
  if (auto host = host_.lock(); host && host->focused_label() == record_.label) host->note_focus("");
  return {};
}

Result<void> HeadlessWindow::set_focus() {
  if (auto f = fault(WindowOp::SetFocus); !f) return f;
  if (!visible()) return {};  // a hidden window cannot take the focus
  if (auto host = host_.lock()) host->note_focus(record_.label);
  return {};
}

Result<void> HeadlessWindow::minimize() {
  if (auto f = fault(WindowOp::Minimize); !f) return f;
  std::lock_guard lk(mu_);
  // visible_ stays as it was, so a minimized window still reports itself visible and can take the
  // focus.
  minimized_ = true;
  return {};
}

Result<void> HeadlessWindow::unminimize() {
  std::lock_guard lk(mu_);
  minimized_ = false;
  return {};
}

Result<void> HeadlessWindow::set_always_on_top(bool on) {
  std::lock_guard lk(mu_);
  always_on_top_ = on;
  return {};
}

Result<void> HeadlessWindow::set_skip_taskbar(bool on) {
  std::lock_guard lk(mu_);
  skip_taskbar_ = on;
  return {};
}

Result<void> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  if (auto f = fault(WindowOp::SetIgnoreCursorEvents); !f) return f;
  std::lock_guard lk(mu_);
  ignore_cursor_ = ignore;
  return {};
}

Result<void> HeadlessWindow::start_dragging() {
  if (auto f = fault(WindowOp::StartDragging); !f) return f;
  std::lock_guard lk(mu_);
  // A drag is only counted: the position stays and no Moved event follows.
  drags_++;
  return {};
}

void HeadlessWindow::emit(const std::string& event, const Json& payload) {
  if (auto host = host_.lock()) host->emit_to(record_.label, event, payload);
}

PhysicalPosition HeadlessWindow::position() const {
  std::lock_guard lk(mu_);
  return position_;
}

PhysicalSize HeadlessWindow::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

bool HeadlessWindow::visible() const {
  std::lock_guard lk(mu_);
  return visible_;
}

bool HeadlessWindow::focused() const {
  auto host = host_.lock();
  return host && host->focused_label() == record_.label;
}

bool HeadlessWindow::ignores_cursor() const {
  std::lock_guard lk(mu_);
  return ignore_cursor_;
}

bool HeadlessWindow::always_on_top() const {
  std::lock_guard lk(mu_);
  return always_on_top_;
}

bool HeadlessWindow::skip_taskbar() const {
  std::lock_guard lk(mu_);
  return skip_taskbar_;
}

int HeadlessWindow::drag_count() const {
  std::lock_guard lk(mu_);
  return drags_;
}

void HeadlessWindow::move_to(PhysicalPosition position) { set_geometry(position, std::nullopt, true); }

void HeadlessWindow::resize_to(PhysicalSize size) { set_geometry(std::nullopt, size, true); }

void HeadlessWindow::place(PhysicalPosition position, PhysicalSize size) { set_geometry(position, size, false); }

void HeadlessWindow::set_scale_override(std::optional<double> scale) {
  std::lock_guard lk(mu_);
  // The stored physical geometry stays the same; only later conversions use the new factor.
  scale_override_ = scale;
}

void HeadlessWindow::fail(WindowOp op, std::string text) {
  std::lock_guard lk(mu_);
  // A second text for the same op replaces the first.
  faults_[op] = std::move(text);
}

void HeadlessWindow::heal(WindowOp op) {
  std::lock_guard lk(mu_);
  faults_.erase(op);
}

void HeadlessWindow::heal_all() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void HeadlessWindow::before(WindowOp op, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  before_[op] = std::move(fn);
}

// ---- the host ----

struct HeadlessHost::Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  // True while a function already taken off the queue runs; without it settle() would see an empty
  // queue and return too early.
  bool busy = false;
  bool stop = false;
};

// The thread gets its own share of the Loop instead of a pointer to the host, so the queue and its
// lock outlive the host when the thread is detached.
HeadlessHost::HeadlessHost()
    : monitors_{Monitor{"primary", PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}, 1.0}},
      loop_(std::make_shared<Loop>()),
      delivery_([loop = loop_] { deliver_loop(loop); }) {}

HeadlessHost::~HeadlessHost() {
  {
    std::lock_guard lk(loop_->mu);
    // Stopping drops no work: deliver_loop returns only once the queue is empty too, so the join
    // below waits for all that was queued.
    loop_->stop = true;
  }
  loop_->cv.notify_all();
  // The last owner may let go on the loop thread itself (inside a handler):
  // that thread cannot wait for itself, so it finishes on its own; queued
  // work never refers to the host.
  if (std::this_thread::get_id() == delivery_.get_id()) {
    delivery_.detach();
  } else if (delivery_.joinable()) {
    delivery_.join();
  }
}

void HeadlessHost::post(std::function<void()> fn) {
  {
    std::lock_guard lk(loop_->mu);
    loop_->queue.push_back(std::move(fn));
  }
  // The delivery thread and settle() wait on the same condition; notify_one could wake just a
  // settle() caller and leave the work lying.
  loop_->cv.notify_all();
}

void HeadlessHost::emit(const std::string& event, const Json& payload) {
  std::shared_ptr<const Listeners> listeners;
  {
    std::lock_guard lk(mu_);
    if (recording_) events_.push_back({event, payload, {}});
    // Holding this list lets the delivery thread walk it without mu_. A listener added later does
    // not hear this event.
    listeners = listeners_;
  }
  cv_.notify_all();
  if (listeners && !listeners->empty()) {
    post([listeners, ev = EmittedEvent{event, payload, {}}] {
      for (const auto& l : *listeners) {
        // An exception ends here, so the listeners after this one still get the event.
        try {
          l(ev);
        } catch (...) {
        }
      }
    });
  }
}

void HeadlessHost::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  // An event for an unknown label leaves no trace. One for a known label is recorded and wakes the
  // waiters, but is not posted to the listeners.
  if (!window(label)) return;
  {
    std::lock_guard lk(mu_);
    if (recording_) events_.push_back({event, payload, label});
  }
  cv_.notify_all();
}

void HeadlessHost::deliver_loop(const std::shared_ptr<Loop>& loop) {
  std::unique_lock lk(loop->mu);
  for (;;) {
    loop->cv.wait(lk, [&] { return loop->stop || !loop->queue.empty(); });
    if (loop->queue.empty() && loop->stop) return;
    auto fn = std::move(loop->queue.front());
    loop->queue.pop_front();
    // Set under the same lock as the pop, so settle() cannot catch a moment with the queue empty
    // and the work not yet marked as running.
    loop->busy = true;
    lk.unlock();
    fw::guarded("fw::headless", "事件监听失败", [&] { fn(); });
    // Frees what the function captured before the lock is taken again: if that was the last owner
    // of the host, its destructor locks loop->mu and would deadlock. It also comes before busy is
    // cleared, so settle() returns with the captures gone.
    fn = nullptr;
    lk.lock();
    loop->busy = false;
    loop->cv.notify_all();
  }
}

std::vector<EmittedEvent> HeadlessHost::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<EmittedEvent> HeadlessHost::events_named(const std::string& name) const {
  std::lock_guard lk(mu_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.event == name) out.push_back(e);
  return out;
}

void HeadlessHost::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

// Events recorded before the call count too, and the earliest match is returned; clear() first to
// wait for a fresh one. pred runs with mu_ held, so it must not call emit, events or anything else
// that locks it. With recording off the wait runs into its timeout.
std::optional<EmittedEvent> HeadlessHost::wait_for(const std::string& name, std::chrono::milliseconds timeout,
                                                   std::function<bool(const Json&)> pred) const {
  std::unique_lock lk(mu_);
  std::optional<EmittedEvent> found;
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& e : events_) {
      if (e.event == name && (!pred || pred(e.payload))) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool HeadlessHost::wait_for_count(const std::string& name, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& e : events_) c += (e.event == name);
    return c >= n;
  });
}

void HeadlessHost::set_recording(bool on) {
  std::lock_guard lk(mu_);
  recording_ = on;
  if (!on) events_.clear();
}

void HeadlessHost::add_listener(std::function<void(const EmittedEvent&)> listener) {
  std::lock_guard lk(mu_);
  // The list is replaced by a longer copy, never changed in place, because queued events may be
  // reading the old one without a lock.
  auto next = listeners_ ? std::make_shared<Listeners>(*listeners_) : std::make_shared<Listeners>();
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

// ---- windows ----

std::shared_ptr<Window> HeadlessHost::window(const std::string& label) const { return headless_window(label); }

std::shared_ptr<HeadlessWindow> HeadlessHost::headless_window(const std::string& label) const {
  std::lock_guard lk(win_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> HeadlessHost::windows() const {
  std::lock_guard lk(win_mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<Window>> HeadlessHost::create_window(const WindowRecord& record) {
  std::shared_ptr<HeadlessWindow> w;
  {
    std::lock_guard lk(win_mu_);
    // A planned failure is used up here, and comes before the duplicate check, so it strikes even
    // when the label is taken.
    if (auto f = create_faults_.find(record.label); f != create_faults_.end()) {
      std::string text = std::move(f->second);
      create_faults_.erase(f);
      return err(std::move(text));
    }
    if (windows_.count(record.label)) return err(fmt::format("a window with label `{}` already exists", record.label));
    // Logical to physical with the scale of the monitor the logical
    // position falls on (the first monitor when none, or no position).
    const Monitor* mon = monitors_.empty() ? nullptr : &monitors_.front();
    if (record.position) {
      for (const auto& m : monitors_) {
        // Each monitor tests the position converted with its own scale, and the first match wins.
        // With 1920 x 1080 at (0, 0) scale 1 and 2560 x 1440 at (1920, 0) scale 2, logical (2000,
        // 100) misses the first and is (4000, 200) on the second, which holds it; a 400 x 300
        // window becomes 800 x 600.
        double s = m.scale_factor;
        double px = record.position->x * s, py = record.position->y * s;
        if (px >= m.position.x && py >= m.position.y && px < double(m.position.x) + m.size.width &&
            py < double(m.position.y) + m.size.height) {
          mon = &m;
          break;
        }
      }
    }
    double s = mon ? mon->scale_factor : 1.0;
    PhysicalPosition pos = mon ? mon->position : PhysicalPosition{};
    if (record.position) pos = {round_i32(record.position->x * s), round_i32(record.position->y * s)};
    PhysicalSize size{round_u32(record.inner_size.width * s), round_u32(record.inner_size.height * s)};
    // The window refers back weakly, as the host owns it. A host not owned by a shared_ptr gives
    // an empty reference, and its windows then queue no events.
    w = std::make_shared<HeadlessWindow>(weak_from_this(), record, pos, size);
    windows_[record.label] = w;
    if (record.visible && record.focused) focused_ = record.label;
  }
  return std::shared_ptr<Window>(w);
}

void HeadlessHost::fail_create_window(const std::string& label, std::string text) {
  std::lock_guard lk(win_mu_);
  create_faults_[label] = std::move(text);
}

void HeadlessHost::remove_window(const std::string& label) {
  // Declared before the lock so that it is destroyed after it: if this is the last owner, the
  // window goes with win_mu_ already released.
  std::shared_ptr<HeadlessWindow> gone;
  std::lock_guard lk(win_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gone = std::move(it->second);
  windows_.erase(it);
  if (focused_ == label) focused_.clear();
}

std::string HeadlessHost::focused_label() const {
  std::lock_guard lk(win_mu_);
  return focused_;
}

void HeadlessHost::note_focus(const std::string& label) {
  std::lock_guard lk(win_mu_);
  focused_ = label;
}

void HeadlessHost::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lk(win_mu_);
  // Windows keep their physical geometry and no event is queued.
  monitors_ = std::move(monitors);
}

std::vector<Monitor> HeadlessHost::monitors() const {
  std::lock_guard lk(win_mu_);
  return monitors_;
}

std::optional<Monitor> HeadlessHost::monitor_for(PhysicalPosition position, PhysicalSize size) const {
  std::lock_guard lk(win_mu_);
  const Monitor* best = nullptr;
  int64_t best_area = 0;
  // A window without area is placed by its top-left point.
  const int64_t w = std::max<int64_t>(size.width, 1), h = std::max<int64_t>(size.height, 1);
  for (const auto& m : monitors_) {
    int64_t area = overlap(position.x, int64_t(position.x) + w, m.position.x, int64_t(m.position.x) + m.size.width) *
                   overlap(position.y, int64_t(position.y) + h, m.position.y, int64_t(m.position.y) + m.size.height);
    // Strictly greater: equal shares keep the earlier monitor, and no overlap leaves none. A 400 x
    // 300 window at x = 1800 across two monitors that meet at 1920 has 36000 pixels on the left
    // and 84000 on the right, so the right one wins.
    if (area > best_area) {
      best_area = area;
      best = &m;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// ---- the loop ----

void HeadlessHost::run_on_loop(std::function<void()> fn) { post(std::move(fn)); }

bool HeadlessHost::on_loop_thread() const { return std::this_thread::get_id() == delivery_.get_id(); }

void HeadlessHost::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lk(win_mu_);
  invoke_ = std::move(handler);
}

void HeadlessHost::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lk(win_mu_);
  window_events_ = std::move(handler);
}

void HeadlessHost::queue_window_event(std::shared_ptr<HeadlessWindow> window, WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lk(win_mu_);
    // The handler is fixed when the event is queued; without one the event is dropped, not kept
    // for later.
    handler = window_events_;
  }
  if (!handler) return;
  post([handler = std::move(handler), window = std::move(window), event] { handler(*window, event); });
}

bool HeadlessHost::settle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(loop_->mu);
  // Called on the loop thread this can only time out, since the calling function itself keeps busy
  // true.
  return loop_->cv.wait_for(lk, timeout, [&] { return loop_->queue.empty() && !loop_->busy; });
}

std::future<Result<Json>> HeadlessHost::call(const std::string& label, const std::string& cmd, const Json& args) {
  // Shared because std::function needs copyable captures and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto fut = promise->get_future();
  InvokeHandler handler;
  {
    std::lock_guard lk(win_mu_);
    handler = invoke_;
  }
  post([handler = std::move(handler), promise, label, cmd, args] {
    if (!handler) {
      promise->set_value(err(fmt::format("Command {} not found", cmd)));
      return;
    }
    // A second set_value would throw, so only the first answer counts. If the handler lets go of
    // its callback without answering, the future reports a broken promise.
    auto once = std::make_shared<std::once_flag>();
    handler(CallContext{label, "pelno://localhost"}, cmd, args,
            [promise, once](Result<Json> r) { std::call_once(*once, [&] { promise->set_value(std::move(r)); }); });
  });
  return fut;
}

// ---- tray ----

Result<void> HeadlessHost::create_tray(const TrayRecord& record, TrayHandlers handlers) {
  std::lock_guard lk(win_mu_);
  // The exchange empties the text, so the failure strikes once. Empty means no failure is planned,
  // so fail_create_tray with an empty text cancels one.
  if (!tray_fault_.empty()) return err(std::exchange(tray_fault_, std::string()));
  if (tray_) return err("the tray icon already exists");
  tray_ = TrayRecordCopy{record, std::move(handlers)};
  return {};
}

std::optional<TrayRecord> HeadlessHost::tray() const {
  std::lock_guard lk(win_mu_);
  if (!tray_) return std::nullopt;
  return tray_->record;
}

void HeadlessHost::fail_create_tray(std::string text) {
  std::lock_guard lk(win_mu_);
  tray_fault_ = std::move(text);
}

void HeadlessHost::tray_event(const TrayEvent& event) {
  std::function<void(const TrayEvent&)> fn;
  {
    std::lock_guard lk(win_mu_);
    // Copied out so that it runs on the loop without win_mu_; with no tray the event is dropped.
    if (tray_) fn = tray_->handlers.on_event;
  }
  if (fn) post([fn = std::move(fn), event] { fn(event); });
}

void HeadlessHost::tray_menu(const std::string& id) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lk(win_mu_);
    if (tray_) fn = tray_->handlers.on_menu;
  }
  if (fn) post([fn = std::move(fn), id] { fn(id); });
}

// ---- process ----

void HeadlessHost::exit(int code) {
  std::lock_guard lk(win_mu_);
  // The first code stays: exit(3) and then exit(0) leaves 3. Nothing is stopped, and the loop goes
  // on working.
  if (!exit_code_) exit_code_ = code;
}

void HeadlessHost::restart() {
  std::lock_guard lk(win_mu_);
  restarts_++;
}

std::optional<int> HeadlessHost::exit_code() const {
  std::lock_guard lk(win_mu_);
  return exit_code_;
}

int HeadlessHost::restart_count() const {
  std::lock_guard lk(win_mu_);
  return restarts_;
}

}  // namespace fw::headless
