#pragma once
// Window events: the size guard and the docking at a screen edge.
#include "fw/app.hpp"
#include "fw/host.hpp"

namespace pelno::shell {

// The window-event handler of every window (event-loop thread).
void on_main_window_event(const fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event);
// The size guard: brings a drifted `main` back to the bar or the panel.
void keep_panel_size(const fw::AppHandle& app);
// The docking check: docks `main` as the tab when an edge is near.
void snap_to_edge(const fw::AppHandle& app);

}  // namespace pelno::shell
