/*
 * Holds back docking while the program moves `main` itself, and turns the docked tab back into the
 * bar. The free functions find their shared state through the application handle, so timers,
 * commands and window events all work on the same flags and deadline. For a move of its own the
 * program records the target first, then lets the suppression run, and only then moves the window,
 * so the move event and the docking check that follow find both in place.
 */
#include "shell/window_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <thread>

#include "shell/geometry.hpp"

namespace pelno::shell {

void SnapSuppression::suppress_for(Instant now, std::chrono::milliseconds ms) {
  // Saturates instead of wrapping for an absurd duration.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - now);
  Instant until = ms >= room ? Instant::max() : now + ms;
  std::lock_guard lk(mu_);
  // The last call wins even when it is shorter: 100 ms set 10 ms into a 500 ms hold ends it at 110
  // ms.
  until_ = until;
}

bool SnapSuppression::is_suppressed(Instant now) const {
  std::lock_guard lk(mu_);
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
    // A replaced sleep also gets zero and negative durations; the real one skips them.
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
  // Without the cap a value above INT64_MAX would turn negative in the cast and put the deadline
  // in the past.
  const uint64_t capped = std::min<uint64_t>(ms, static_cast<uint64_t>(INT64_MAX));
  window_state(app).snap_suppression.suppress_for(app.clock().mono_now(),
                                                  std::chrono::milliseconds(static_cast<int64_t>(capped)));
}

bool is_snap_suppressed(const fw::AppHandle& app) {
  return window_state(app).snap_suppression.is_suppressed(app.clock().mono_now());
}

void clear_snap_suppression(const fw::AppHandle& app) { window_state(app).snap_suppression.clear(); }

void remember_program_placement(const fw::AppHandle& app, fw::PhysicalPosition pos) {
  auto& st = window_state(app);
  std::lock_guard lk(st.placed_mu);
  st.placed_at = pos;
}

void place_form_on_monitor(const fw::AppHandle& app, fw::Window& main, fw::LogicalSize form, uint64_t suppress_ms) {
  auto pos = main.outer_position();
  if (!pos) return;
  auto m = main.current_monitor();
  if (!m || !*m) return;
  auto sr = main.scale_factor();
  // A scale that is unreadable, not finite or not positive counts as 1. At 1.5 the 380 x 96 bar is
  // placed as 570 x 144 physical pixels.
  const double s = (sr && std::isfinite(*sr) && *sr > 0) ? *sr : 1.0;
  const auto target = geometry::on_monitor(*pos, geometry::phys_u32(form.width, s), geometry::phys_u32(form.height, s),
                                           geometry::monitor_rect(**m));
  // Recorded even when no move is needed, since the docking check must leave the window alone
  // there too.
  remember_program_placement(app, target);
  if (target == *pos) return;
  // The move is the program's own: it neither takes a showing bubble down
  // nor docks at once.
  if (suppress_ms > 0) suppress_snap_for(app, suppress_ms);
  (void)main.set_position(target);
}

bool at_program_placement(const fw::AppHandle& app, fw::PhysicalPosition pos, double s) {
  auto& st = window_state(app);
  std::lock_guard lk(st.placed_mu);
  if (!st.placed_at) return false;
  // A position written at scale s reads back rounded to whole logical pixels.
  const double slack = std::max(1.0, s);
  // At scale 2 a difference of 1 pixel still matches and 2 does not; at scale 1 only the exact
  // position does.
  return std::abs(double(pos.x) - st.placed_at->x) < slack && std::abs(double(pos.y) - st.placed_at->y) < slack;
}

void forget_program_placement(const fw::AppHandle& app) {
  auto& st = window_state(app);
  std::lock_guard lk(st.placed_mu);
  st.placed_at.reset();
}

fw::Result<void> unsnap_window(const fw::AppHandle& app) {
  // The mutex is not recursive: a caller that already holds it, such as `snap_to_edge`, must use
  // the held variant.
  std::lock_guard turn(window_state(app).placement_mu);
  return unsnap_window_held(app);
}

fw::Result<void> unsnap_window_held(const fw::AppHandle& app) {
  auto& st = window_state(app);
  st.main_docked.store(false);
  st.dock_edge.store(DockEdge::Undocked);
  // Outlasts the 300 ms docking check that the move below schedules: that check defers itself to
  // about 600 ms and then finds `main` at its recorded place.
  suppress_snap_for(app, 500);
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("找不到主窗口");
  // A tab at the right edge would otherwise become a bar reaching past the
  // monitor, which the window manager pulls back: a move that docked it
  // again at once.
  place_form_on_monitor(app, *main, BAR_SIZE);
  if (auto r = main->set_size(BAR_SIZE); !r) return fw::err(fmt::format("unsnap 恢复窗口大小失败: {}", r.error()));
  app.emit("snapped", fw::Json(false));
  return {};
}

}  // namespace pelno::shell
