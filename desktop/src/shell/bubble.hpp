#pragma once
// The bubble window beside `main`.
#include <cstdint>
#include <string>

#include "fw/app.hpp"
#include "shell/dock_edge.hpp"
#include "shell/geometry.hpp"

namespace pelno::shell {

// Places and shows the bubble; answers the effective dock edge (top counts
// as left). Never fails.
DockEdge show_popup(const fw::AppHandle& app, const std::string& title, const std::string& message);
// Ends a bubble run. Never fails.
void hide_popup(const fw::AppHandle& app);
// Where the bubble goes beside `main`; (0, 0, "right") when `main`, its
// position or its monitor cannot be had.
geometry::BubblePlacement popup_bubble_position(const fw::AppHandle& app);

}  // namespace pelno::shell
