// Window events: the size guard after a resize, and after a move of `main`
// the bubble cancel and the docking check 300 ms after the last move.
#include "shell/window_events.hpp"

#include <functional>
#include <system_error>
#include <thread>

#include "fw/log.hpp"
#include "shell/bubble.hpp"
#include "shell/placement.hpp"
#include "shell/window_state.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {

namespace {

// The delayed work holds the application weakly: a pending check or a
// sleeping guard never keeps an ended application alive.
using WeakApp = std::weak_ptr<fw::AppCore>;

void with_app(const WeakApp& weak, void (*fn)(const fw::AppHandle&)) {
  if (auto core = weak.lock()) fn(fw::AppHandle(std::move(core)));
}

fw::TimerHandle spawn_delayed_snap_check(const fw::AppHandle& app) {
  WeakApp weak = app.core();
  return shell_after(app, shell_timings(app).snap_check_delay, [weak] { with_app(weak, snap_to_edge); });
}

void panel_reset_thread(const WeakApp& weak, std::chrono::milliseconds wait) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    auto core = weak.lock();
    if (!core) return;
    sleep = shell_timings(fw::AppHandle(std::move(core))).sleep;
  }
  if (sleep) {
    sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
  with_app(weak, keep_panel_size);
}

void on_resize(const fw::AppHandle& app) {
  auto& st = window_state(app);
  int64_t now_ms = app.clock().unix_millis();
  if (now_ms < 0) now_ms = 0;  // a clock before the epoch
  const int64_t gate = shell_timings(app).resize_gate.count();
  if (now_ms - st.last_resize_ms.load() < gate) return;
  st.last_resize_ms.exchange(now_ms);
  try {
    std::thread(panel_reset_thread, WeakApp(app.core()), shell_timings(app).panel_reset_wait).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: this resize goes without its size guard.
    fw::log::error(kLogTarget, "无法启动窗口尺寸恢复线程: {}", e.what());
  }
}

void on_main_moved(const fw::AppHandle& app) {
  auto& st = window_state(app);
  // A move of the user's (no suppression running) takes a showing bubble down.
  if (st.popup_visible.load() && !is_snap_suppressed(app)) {
    st.popup_visible.exchange(false);
    clear_snap_suppression(app);
    // The page's hide_popup that follows finds the flag already clear and
    // leaves the window alone: the cancel takes the bubble window down.
    if (auto popup = app.host().window(kPopupLabel)) (void)popup->hide();
    if (auto main = app.host().window(kMainLabel)) (void)main->set_size(TAB_SIZE);
    app.emit("popup-cancel", fw::Json());
  }
  // Each move replaces the waiting check: it runs once the window rests.
  std::lock_guard lk(st.pending_mu);
  if (st.pending_snap_check) {
    st.pending_snap_check->cancel();
    st.pending_snap_check.reset();
  }
  st.pending_snap_check = spawn_delayed_snap_check(app);
}

// A close from the window manager (Alt+F4, a task switcher) puts the
// window away instead: both windows live as long as the program, and the
// tray, its menu and a phone's offer bring `main` back.
void on_close_requested(const fw::AppHandle& app, fw::Window& window) {
  fw::log::info(kLogTarget, "窗口 {} 收到关闭请求，隐藏到托盘", window.label());
  if (window.label() == kMainLabel) {
    (void)minimize_to_tray(app);
  } else {
    (void)window.hide();
  }
}

// Clears the docking check's re-entry guard on every way out.
struct SnapGuard {
  std::atomic<bool>& flag;
  ~SnapGuard() { flag.exchange(false); }
};

}  // namespace

void on_main_window_event(const fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event) {
  try {
    if (event.kind == fw::WindowEventKind::Resized) {
      on_resize(app);
    } else if (event.kind == fw::WindowEventKind::Moved && window.label() == kMainLabel) {
      on_main_moved(app);
    } else if (event.kind == fw::WindowEventKind::CloseRequested) {
      on_close_requested(app, window);
    }
  } catch (const std::exception& e) {
    fw::log::error(kLogTarget, "窗口事件处理失败: {}", e.what());
  }
}

void keep_panel_size(const fw::AppHandle& app) {
  auto& st = window_state(app);
  std::lock_guard turn(st.placement_mu);
  if (st.window_dragging.load() || st.main_docked.load() || st.popup_visible.load() || st.consent_mode.load()) return;
  auto main = app.host().window(kMainLabel);
  if (!main) return;
  auto size = main->outer_size();
  if (!size) return;
  if (auto fix = geometry::panel_size_fix(*size, read_scale(*main))) (void)main->set_size(*fix);
}

void snap_to_edge(const fw::AppHandle& app) {
  auto& st = window_state(app);
  if (st.consent_mode.load()) return;
  std::lock_guard turn(st.placement_mu);
  // While a bubble shows or a suppression runs the check defers itself:
  // a detached check follows in 300 ms.
  if (st.popup_visible.load() || is_snap_suppressed(app)) {
    (void)spawn_delayed_snap_check(app);
    return;
  }
  bool idle = false;
  if (!st.snap_in_progress.compare_exchange_strong(idle, true)) return;
  SnapGuard guard{st.snap_in_progress};

  auto main = app.host().window(kMainLabel);
  if (!main) return;
  auto pos = main->outer_position();
  if (!pos) return;
  auto mon = read_monitor(*main);
  if (!mon) return;
  auto size = main->outer_size();
  if (!size) return;
  auto s = main->scale_factor();
  const int32_t tab = s ? geometry::phys_i32(TAB_SIZE.width, *s) : static_cast<int32_t>(TAB_SIZE.width);
  // Where the program itself put the bar or the panel (leaving the tab,
  // opening the panel) it stays: only a move away from there docks.
  if (at_program_placement(app, *pos, s ? *s : 1.0)) return;

  const int32_t tab_height = s ? geometry::phys_i32(TAB_SIZE.height, *s) : static_cast<int32_t>(TAB_SIZE.height);
  auto dock = geometry::dock_target(*pos, size->width, *mon, tab, tab_height);
  if (!dock) {
    // A tab that was moved off its edge by other means than the page's drag
    // (the window manager's Alt-drag, a tool) is docked no more: it becomes
    // the bar where it came to rest, and a click opens the panel there, not
    // at the edge it has left.
    if (st.main_docked.load()) (void)unsnap_window_held(app);
    return;
  }
  st.main_docked.exchange(true);
  st.dock_edge.exchange(dock->edge);
  forget_program_placement(app);
  (void)main->set_position(dock->target);
  (void)main->set_size(TAB_SIZE);
  app.emit("snapped", fw::Json(true));
  app.emit("snap-edge", fw::Json(edge_code(dock->edge)));
}

}  // namespace pelno::shell
