#pragma once
// The placement rules of the two windows as pure functions of the monitor,
// the scale factor and the window's geometry. All positions are physical
// desktop coordinates (the primary monitor's top-left corner is (0, 0));
// monitor rectangles are full rectangles, not work areas.
#include <cstdint>
#include <optional>
#include <string>

#include "fw/host.hpp"
#include "shell/dock_edge.hpp"

namespace pelno::shell::geometry {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

Rect monitor_rect(const fw::Monitor& m);

// A double to an integer type: truncated toward zero, saturated to the
// type's range, NaN gives 0.
int32_t to_i32(double v);
uint32_t to_u32(double v);
// A 64-bit intermediate back to 32 bits, saturated.
int32_t clamp_i32(int64_t v);

// A logical length at scale `s` as physical pixels.
inline uint32_t phys_u32(double logical, double s) { return to_u32(logical * s); }
inline int32_t phys_i32(double logical, double s) { return to_i32(logical * s); }

// ---- the bubble beside `main` ----

struct BubblePlacement {
  int32_t x = 0;
  int32_t y = 0;
  std::string side = "right";  // "left" or "right" of `main`
  bool operator==(const BubblePlacement&) const = default;
};

// `size` nothing: the scaled tab stands for it.
BubblePlacement bubble_position(double s, fw::PhysicalPosition pos, std::optional<fw::PhysicalSize> size, Rect mon);

// ---- bringing `main` back from the tray ----

// At least 60 px inside the left, right and top edges (the right edge rule
// wins), never below the bottom edge (the bottom limit wins over the top
// margin).
fw::PhysicalPosition show_target(fw::PhysicalPosition pos, fw::PhysicalSize size, Rect mon);

// A window of w x h at `pos` moved just far enough to lie wholly on the
// monitor (the top-left edges win when it is larger than the monitor).
fw::PhysicalPosition on_monitor(fw::PhysicalPosition pos, uint32_t w, uint32_t h, Rect mon);

// ---- docking at an edge (the check after a move) ----

struct Dock {
  DockEdge edge = DockEdge::Undocked;
  fw::PhysicalPosition target;
};

// Nothing when every gap is 40 px or more. `tab` and `tab_height` are the
// physical tab size. At the left or right edge the tab keeps the window's
// height on the screen, lifted only as far as it takes to show it whole
// above the monitor's bottom.
std::optional<Dock> dock_target(fw::PhysicalPosition pos, uint32_t width, Rect mon, int32_t tab, int32_t tab_height);

// ---- the panel ----

// Where the panel opens from a tab docked at `edge`: 60 px inside that
// edge, kept on the monitor (the lower bound wins when it does not fit).
fw::PhysicalPosition expand_target(DockEdge edge, fw::PhysicalPosition pos, Rect mon, int32_t pw, int32_t ph);

// The nearer of the left and right edges for a window `pw` wide (equal
// gaps: right), and the tab's x there.
Dock collapse_target(fw::PhysicalPosition pos, Rect mon, int32_t pw, int32_t tab);

// ---- the size guard ----

// The form the window should be brought back to, or nothing when its size
// is within 5 logical pixels of the bar or the panel.
std::optional<fw::LogicalSize> panel_size_fix(fw::PhysicalSize size, double s);

// ---- the consent layout ----

// The logical position that centres a window of w x h logical pixels on
// the monitor, for the window's scale factor s.
fw::LogicalPosition center_position(Rect mon, double s, double w, double h);

}  // namespace pelno::shell::geometry
