/*
 * Tracks for how long window snapping is suppressed and undoes a docked main window.
 * SnapSuppression guards one optional deadline with a mutex, and the free functions reach it
 * through the app's state and feed it the app's monotonic clock. Waits and delayed calls go
 * through ShellTimings, whose hooks replace the real ones when set.
 */
#include "lib/window_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <thread>

namespace desktop_lib {

void SnapSuppression::suppress_for(Instant now, std::chrono::milliseconds ms) {
  // Saturates instead of wrapping for an absurd duration.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - now);
  // A duration that reaches past the clock's end becomes Instant::max(), since now + ms would
  // overflow. A later call replaces the deadline even if the new one is earlier.
  Instant until = ms >= room ? Instant::max() : now + ms;
  std::lock_guard lk(mu_);
  until_ = until;
}

bool SnapSuppression::is_suppressed(Instant now) const {
  std::lock_guard lk(mu_);
  // The deadline itself no longer counts: 500 ms set at 1000 suppress up to 1499.
  return until_ && now < *until_;
}

void SnapSuppression::clear() {
  std::lock_guard lk(mu_);
  until_.reset();
}

std::optional<SnapSuppression::Instant> SnapSuppression::deadline() const {
  std::lock_guard lk(mu_);
  return until_;
}

WindowState& window_state(const fw::AppHandle& app) { return app.state<WindowState>(); }

ShellTimings& shell_timings(const fw::AppHandle& app) { return app.state<ShellTimings>(); }

void shell_sleep(const fw::AppHandle& app, std::chrono::milliseconds d) {
  const auto& t = shell_timings(app);
  if (t.sleep) {
    t.sleep(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

fw::TimerHandle shell_after(const fw::AppHandle& app, std::chrono::milliseconds delay, std::function<void()> fn) {
  const auto& t = shell_timings(app);
  if (t.after) return t.after(app, delay, std::move(fn));
  return app.runtime().after(delay, std::move(fn));
}

void suppress_snap_for(const fw::AppHandle& app, uint64_t ms) {
  // Capped before the signed cast, which would turn a larger value negative.
  const uint64_t capped = std::min<uint64_t>(ms, static_cast<uint64_t>(INT64_MAX));
  window_state(app).snap_suppression.suppress_for(app.clock().mono_now(),
                                                  std::chrono::milliseconds(static_cast<int64_t>(capped)));
}

bool is_snap_suppressed(const fw::AppHandle& app) {
  return window_state(app).snap_suppression.is_suppressed(app.clock().mono_now());
}

void clear_snap_suppression(const fw::AppHandle& app) { window_state(app).snap_suppression.clear(); }

fw::Result<void> unsnap_window(const fw::AppHandle& app) {
  auto& st = window_state(app);
  // The docked state is cleared and suppression started before the window is looked up, so both
  // hold even when a later step fails.
  st.main_docked.store(false);
  st.dock_edge.store(kEdgeNone);
  suppress_snap_for(app, 500);
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("找不到主窗口");
  if (auto r = main->set_size(BAR_SIZE); !r) return fw::err(fmt::format("unsnap 恢复窗口大小失败: {}", r.error()));
  app.emit("snapped", fw::Json(false));
  return {};
}

}  // namespace desktop_lib
