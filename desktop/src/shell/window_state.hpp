#pragma once
// The process-wide window state shared by every routine that moves or
// resizes the two windows: flags, the dock edge, the pending docking check,
// the time of the last resize and the snap-suppression deadline; the sizes
// of the window forms; the timings of the delayed work; and undocking.
//
// One instance per application (`app.state<WindowState>()`). The flags are
// lock-free atomics (sequentially consistent); the pending check and the
// deadline each sit under a short lock of their own that is never held
// across a wait, a window operation or an event, nor together with the
// other one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "fw/app.hpp"
#include "fw/host.hpp"
#include "fw/result.hpp"
#include "fw/runtime.hpp"
#include "shell/dock_edge.hpp"

namespace pelno::shell {

// Window labels.
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kPopupLabel = "popup";

// Window forms, logical pixels.
inline constexpr fw::LogicalSize BAR_SIZE{380, 96};
inline constexpr fw::LogicalSize PANEL_SIZE{380, 500};
inline constexpr fw::LogicalSize TAB_SIZE{72, 96};
inline constexpr fw::LogicalSize BUBBLE_SIZE{300, 88};
inline constexpr fw::LogicalSize CONSENT_SIZE{440, 540};

// The snap-suppression deadline on its own: while it lies ahead a move of
// `main` does not take a showing bubble down and the docking check waits.
class SnapSuppression {
 public:
  using Instant = fw::Clock::MonoTime;
  // The deadline becomes now + ms, replacing any stored one.
  void suppress_for(Instant now, std::chrono::milliseconds ms);
  // True exactly while a stored deadline lies after `now`.
  bool is_suppressed(Instant now) const;
  void clear();
  std::optional<Instant> deadline() const;

 private:
  mutable std::mutex mu_;
  std::optional<Instant> until_;
};

struct WindowState {
  std::atomic<bool> popup_visible{false};
  // Counts the bubble's shows: a hide notice still waiting when a newer
  // show came would take the new bubble down, so it is dropped.
  std::atomic<uint64_t> popup_shows{0};
  std::atomic<bool> main_docked{false};
  std::atomic<bool> window_dragging{false};
  std::atomic<bool> snap_in_progress{false};
  std::atomic<DockEdge> dock_edge{DockEdge::Undocked};
  std::atomic<bool> consent_mode{false};
  std::atomic<int64_t> last_resize_ms{0};

  // The docking check and the program's own placements of `main` (leaving
  // or opening the tab, the panel, a drag) take turns: a check that has
  // read where the tab stands must not put it back there after a click has
  // opened the panel, nor may a placement begin in the middle of a check.
  // Taken on the run time's threads only, never on the loop that carries
  // out the window calls.
  std::mutex placement_mu;

  // The docking check that the last move of `main` scheduled.
  std::mutex pending_mu;
  std::optional<fw::TimerHandle> pending_snap_check;

  SnapSuppression snap_suppression;

  // Where the program itself last put `main` when it left its tab or
  // opened as the panel. The docking check leaves a window that still
  // stands there alone: only a move away from it (the user's) docks.
  std::mutex placed_mu;
  std::optional<fw::PhysicalPosition> placed_at;
};

// How long the shell's delayed work waits, and how it waits. The program
// keeps the defaults; tests shorten the durations or take over the timer
// and the sleep so nothing waits for real.
struct ShellTimings {
  std::chrono::milliseconds snap_check_delay{300};  // docking check after the last move
  std::chrono::milliseconds resize_gate{50};        // least time between two size-guard threads
  std::chrono::milliseconds panel_reset_wait{50};   // wait of a size-guard thread
  std::chrono::milliseconds hide_popup_wait{200};   // after the bubble has been hidden
  std::chrono::milliseconds expand_wait{80};        // snap_expand, after the resize
  std::chrono::milliseconds collapse_wait{30};      // collapse_or_snap, between resize and move

  // Runs `fn` as a task after `delay` unless cancelled (empty: the run
  // time's timer).
  std::function<fw::TimerHandle(const fw::AppHandle&, std::chrono::milliseconds, std::function<void()>)> after;
  // Blocks the calling thread for `d` (empty: a real sleep).
  std::function<void(std::chrono::milliseconds)> sleep;
};

WindowState& window_state(const fw::AppHandle& app);
ShellTimings& shell_timings(const fw::AppHandle& app);

// Waits through the timings' sleep.
void shell_sleep(const fw::AppHandle& app, std::chrono::milliseconds d);
// Schedules through the timings' timer.
fw::TimerHandle shell_after(const fw::AppHandle& app, std::chrono::milliseconds delay, std::function<void()> fn);

// Snap suppression on the application's monotonic clock.
void suppress_snap_for(const fw::AppHandle& app, uint64_t ms);
bool is_snap_suppressed(const fw::AppHandle& app);
void clear_snap_suppression(const fw::AppHandle& app);

// `main` leaves the docked form and takes the bar size, at its position
// or, where the bar would reach past its monitor, moved just far enough to
// lie wholly on it; emits `snapped` false. "找不到主窗口" or
// "unsnap 恢复窗口大小失败: {}".
fw::Result<void> unsnap_window(const fw::AppHandle& app);
// The same with `placement_mu` already held by the caller.
fw::Result<void> unsnap_window_held(const fw::AppHandle& app);

// Before `main` takes `form`: moves it, when needed, so that the form lies
// wholly on its monitor, and records the place as the program's own (see
// `placed_at`). Left alone when the position or the monitor cannot be read.
// A move it makes is preceded by `suppress_ms` of snap suppression (0: the
// caller's own suppression already runs).
void place_form_on_monitor(const fw::AppHandle& app, fw::Window& main, fw::LogicalSize form, uint64_t suppress_ms = 0);
// Records `pos` as the program's own placement of `main`.
void remember_program_placement(const fw::AppHandle& app, fw::PhysicalPosition pos);
// Whether `main` stands where the program last placed it (within the
// rounding of the scale factor `s`).
bool at_program_placement(const fw::AppHandle& app, fw::PhysicalPosition pos, double s);
void forget_program_placement(const fw::AppHandle& app);

}  // namespace pelno::shell
