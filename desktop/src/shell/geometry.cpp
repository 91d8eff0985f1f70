#include "shell/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "shell/window_state.hpp"

namespace pelno::shell::geometry {

namespace {

// Edge gaps below these are "near" (docking) or get a margin (showing and
// opening the panel). Physical pixels, not scaled.
constexpr int64_t kDockThreshold = 40;
constexpr int64_t kEdgeMargin = 60;
constexpr double kSizeTolerance = 5.0;

// The bubble above or below `main` when neither side has room: on the side
// that faces the middle of the monitor when it fits there (the gap given
// up when only that makes it fit), wholly on the monitor. Its edge lines up
// with `main`'s edge on the side the page puts its box (`to_left`: the
// right edges, else the left ones), kept on the monitor. Nothing when
// neither fits, not even without the gap.
std::optional<std::pair<double, double>> bubble_above_or_below(double x, double y, double w, double h, double bw,
                                                               double bh, double gap, double mx, double my, double mw,
                                                               double mh, bool to_left) {
  const bool prefer_above = y + h / 2 > my + mh / 2;
  std::optional<double> by;
  for (const double g : {gap, 0.0}) {
    const double above = y - g - bh, below = y + h + g;
    const bool above_fits = above >= my, below_fits = below + bh <= my + mh;
    if (prefer_above ? above_fits : below_fits) {
      by = prefer_above ? above : below;
    } else if (prefer_above ? below_fits : above_fits) {
      by = prefer_above ? below : above;
    }
    if (by) break;
  }
  if (!by) return std::nullopt;
  double bx = to_left ? x + w - bw : x;
  bx = std::max(mx, std::min(bx, mx + mw - bw));
  return std::make_pair(bx, *by);
}

}  // namespace

Rect monitor_rect(const fw::Monitor& m) { return Rect{m.position.x, m.position.y, m.size.width, m.size.height}; }

int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);  // truncation toward zero
}

uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

BubblePlacement bubble_position(double s, fw::PhysicalPosition pos, std::optional<fw::PhysicalSize> size, Rect mon) {
  const double x = pos.x, y = pos.y;
  const double w = size ? double(size->width) : double(phys_u32(TAB_SIZE.width, s));
  const double h = size ? double(size->height) : double(phys_u32(TAB_SIZE.height, s));
  const double mx = mon.x, my = mon.y, mw = mon.w, mh = mon.h;

  const double bw = BUBBLE_SIZE.width * s, bh = BUBBLE_SIZE.height * s, gap = 10.0 * s;
  const double left_x = x - bw - gap;
  const double right_x = x + w + gap;

  BubblePlacement out;
  double bx;
  // The side that faces the middle of the monitor (equal centres: right).
  if (x + w / 2 > mx + mw / 2) {
    out.side = "left";
    bx = left_x;
  } else {
    out.side = "right";
    bx = right_x;
  }
  // A side without room for the bubble gives way to one with room. Where
  // neither side has room the bubble goes on the roomier one with the gap
  // given up, when that keeps it on screen; failing that, above or below
  // `main` (see below). A bubble over `main` would hide the window it
  // speaks for, one past the screen's edge would have its text cut.
  const bool left_fits = left_x >= mx;
  const bool right_fits = right_x <= mx + mw - bw;
  const bool on_left = out.side == "left";
  if (on_left ? !left_fits : !right_fits) {
    bool go_left = on_left;
    if (on_left ? right_fits : left_fits) {
      go_left = !on_left;
    } else {
      const double room_left = x - mx, room_right = mx + mw - (x + w);
      if (room_left != room_right) go_left = room_left > room_right;
    }
    if (go_left) {
      out.side = "left";
      bx = left_fits ? left_x : std::min(x - bw, std::max(left_x, mx));
    } else {
      out.side = "right";
      bx = right_fits ? right_x : std::max(x + w, std::min(right_x, mx + mw - bw));
    }
    if (bx < mx || bx > mx + mw - bw) {
      if (auto over = bubble_above_or_below(x, y, w, h, bw, bh, gap, mx, my, mw, mh, out.side == "left")) {
        out.x = to_i32(over->first);
        out.y = to_i32(over->second);
        return out;
      }
    }
  }
  double by = y + (h - bh) / 2;
  by = std::max(by, my);
  by = std::min(by, my + mh - bh);  // last: the bottom edge wins
  out.x = to_i32(bx);
  out.y = to_i32(by);
  return out;
}

fw::PhysicalPosition show_target(fw::PhysicalPosition pos, fw::PhysicalSize size, Rect mon) {
  const int64_t x = pos.x, y = pos.y, w = size.width, h = size.height;
  const int64_t mx = mon.x, my = mon.y, mw = mon.w, mh = mon.h;
  const int64_t left = x - mx;
  const int64_t right = mx + mw - w - x;
  const int64_t top = y - my;
  int64_t tx = x;
  if (right < kEdgeMargin) {
    tx = mx + mw - w - kEdgeMargin;
  } else if (left < kEdgeMargin) {
    tx = mx + kEdgeMargin;
  }
  const int64_t ty = std::min(top < kEdgeMargin ? my + kEdgeMargin : y, my + mh - h);
  return {clamp_i32(tx), clamp_i32(ty)};
}

fw::PhysicalPosition on_monitor(fw::PhysicalPosition pos, uint32_t w, uint32_t h, Rect mon) {
  const int64_t mx = mon.x, my = mon.y;
  const int64_t x = std::max(mx, std::min<int64_t>(mx + int64_t{mon.w} - w, pos.x));
  const int64_t y = std::max(my, std::min<int64_t>(my + int64_t{mon.h} - h, pos.y));
  return {clamp_i32(x), clamp_i32(y)};
}

std::optional<Dock> dock_target(fw::PhysicalPosition pos, uint32_t width, Rect mon, int32_t tab, int32_t tab_height) {
  const int64_t x = pos.x, y = pos.y, w = width;
  const int64_t mx = mon.x, my = mon.y, mw = mon.w, mh = mon.h;
  const int64_t left = x - mx;
  const int64_t top = y - my;
  const int64_t right = (mx + mw) - (x + w);
  const bool near_left = left < kDockThreshold, near_right = right < kDockThreshold, near_top = top < kDockThreshold;
  if (!near_left && !near_right && !near_top) return std::nullopt;

  Dock d;
  if (near_left && !near_right) {
    d.edge = DockEdge::Left;
  } else if (near_left && near_right) {
    d.edge = std::llabs(left) < std::llabs(right) ? DockEdge::Left : DockEdge::Right;  // a tie goes right
  } else if (near_right) {
    d.edge = DockEdge::Right;
  } else {
    d.edge = DockEdge::Top;
  }
  int64_t tx = x;
  if (d.edge == DockEdge::Left) tx = mx;
  if (d.edge == DockEdge::Right) tx = mx + mw - tab;
  // A bar dragged partly below the screen would leave the tab's lower part,
  // its grip, out of reach.
  const int64_t ty = near_top ? my : std::max(my, std::min(y, my + mh - tab_height));
  d.target = {clamp_i32(tx), clamp_i32(ty)};
  return d;
}

fw::PhysicalPosition expand_target(DockEdge edge, fw::PhysicalPosition pos, Rect mon, int32_t pw, int32_t ph) {
  const int64_t mx = mon.x, my = mon.y, mw = mon.w, mh = mon.h;
  int64_t tx = pos.x, ty = pos.y;
  switch (edge) {
    case DockEdge::Left: tx = mx + kEdgeMargin; break;
    case DockEdge::Right: tx = mx + mw - pw - kEdgeMargin; break;
    case DockEdge::Top: ty = my + kEdgeMargin; break;
    case DockEdge::Undocked: break;
  }
  // Upper bound first, lower bound last: a panel larger than the monitor
  // lies on its left or top edge.
  const int64_t fx = std::max(mx, std::min(mx + mw - pw, tx));
  const int64_t fy = std::max(my, std::min(my + mh - ph, ty));
  return {clamp_i32(fx), clamp_i32(fy)};
}

Dock collapse_target(fw::PhysicalPosition pos, Rect mon, int32_t pw, int32_t tab) {
  const int64_t x = pos.x, mx = mon.x, mw = mon.w;
  const int64_t left = x - mx;
  const int64_t right = (mx + mw) - (x + pw);
  Dock d;
  if (left < right) {
    d.edge = DockEdge::Left;
    d.target = {clamp_i32(mx), pos.y};
  } else {
    d.edge = DockEdge::Right;
    d.target = {clamp_i32(mx + mw - tab), pos.y};
  }
  return d;
}

std::optional<fw::LogicalSize> panel_size_fix(fw::PhysicalSize size, double s) {
  if (!(s > 0) || !std::isfinite(s)) s = 1.0;
  const double w = size.width / s, h = size.height / s;
  const double dw = std::fabs(w - PANEL_SIZE.width);
  const double d500 = std::fabs(h - PANEL_SIZE.height);
  const double d96 = std::fabs(h - BAR_SIZE.height);
  if (dw >= kSizeTolerance || (d500 >= kSizeTolerance && d96 >= kSizeTolerance))
    return d500 > d96 ? BAR_SIZE : PANEL_SIZE;
  return std::nullopt;
}

fw::LogicalPosition center_position(Rect mon, double s, double w, double h) {
  if (!(s > 0) || !std::isfinite(s)) s = 1.0;
  const double mx = mon.x, my = mon.y, mw = mon.w, mh = mon.h;
  return {(mw / s - w) * 0.5 + mx / s, (mh / s - h) * 0.5 + my / s};
}

}  // namespace pelno::shell::geometry
