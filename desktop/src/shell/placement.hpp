#pragma once
// Placing `main`: showing and hiding it, undocking and dragging, the panel,
// and the consent layout; and the reads of a window's scale and monitor
// that every placement routine shares.
//
// Window operations go through the host, which carries them out on its
// event-loop thread; a routine that performs several is not atomic as a
// whole, and the last writer wins.
#include <optional>

#include "fw/app.hpp"
#include "fw/host.hpp"
#include "fw/result.hpp"
#include "shell/geometry.hpp"

namespace pelno::shell {

// ---- reads shared by the placement routines ----

// The window's scale factor; 1.0 when it cannot be read (or is no usable
// factor).
double read_scale(const fw::Window& w);
// The full rectangle of the window's current monitor; nothing when the
// host fails or the window lies on none.
std::optional<geometry::Rect> read_monitor(const fw::Window& w);

// ---- showing and hiding ----

// Undocks `main` when docked, moves it at least 60 px inside the left,
// right and top edges and above the bottom edge, shows and focuses it.
fw::Result<void> show_main_window(const fw::AppHandle& app);
// Hides `popup` (errors ignored) and `main`.
fw::Result<void> minimize_to_tray(const fw::AppHandle& app);

// ---- undocking and dragging ----

fw::Result<void> drag_window(const fw::AppHandle& app);

// ---- the panel ----

fw::Result<void> snap_expand(const fw::AppHandle& app);
fw::Result<void> collapse_or_snap(const fw::AppHandle& app, bool to_snap);
fw::Result<void> toggle_panel(const fw::AppHandle& app, bool expanded);

// ---- the consent layout ----

fw::Result<void> set_legal_mode(const fw::AppHandle& app, bool active);
// Centres `window`, taken to be w x h logical pixels, on its monitor.
void center_on_monitor(fw::Window& window, double w, double h);

}  // namespace pelno::shell
