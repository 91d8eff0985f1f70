#pragma once
// Placing the two windows: showing and hiding `main`, the bubble beside it,
// window events with the docking at a screen edge and the size guard,
// undocking and dragging, the panel, and the consent layout.
//
// Window operations go through the host, which carries them out on its
// event-loop thread; a routine that performs several is not atomic as a
// whole, and the last writer wins.
#include <cstdint>
#include <string>

#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/host.hpp"
#include "fw/result.hpp"
#include "shell/geometry.hpp"

namespace pelno::shell {

// ---- showing and hiding ----

// Undocks `main` when docked, moves it at least 60 px inside the left,
// right and top edges and above the bottom edge, shows and focuses it.
fw::Result<void> show_main_window(const fw::AppHandle& app);
// Hides `popup` (errors ignored) and `main`.
fw::Result<void> minimize_to_tray(const fw::AppHandle& app);

// ---- the bubble ----

// Places and shows the bubble; answers the effective dock edge (top counts
// as left). Never fails.
int32_t show_popup(const fw::AppHandle& app, const std::string& title, const std::string& message);
// Ends a bubble run. Never fails.
void hide_popup(const fw::AppHandle& app);
// Where the bubble goes beside `main`; (0, 0, "right") when `main`, its
// position or its monitor cannot be had.
geometry::BubblePlacement popup_bubble_position(const fw::AppHandle& app);

// ---- window events and docking ----

// The window-event handler of every window (event-loop thread).
void on_main_window_event(const fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event);
// The size guard: brings a drifted `main` back to the bar or the panel.
void keep_panel_size(const fw::AppHandle& app);
// The docking check: docks `main` as the tab when an edge is near.
void snap_to_edge(const fw::AppHandle& app);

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

// The window commands of the pages.
void register_window_commands(fw::CommandTable& table);

}  // namespace pelno::shell
