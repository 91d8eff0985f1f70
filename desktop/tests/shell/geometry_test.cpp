// The placement rules as pure functions, against worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/geometry.hpp"
#include "shell/window_state.hpp"
#include "dock_edge_print.hpp"

namespace {

using namespace pelno::shell::geometry;
using fw::PhysicalPosition;
using fw::PhysicalSize;
using pelno::shell::DockEdge;

// A plain C++ cast of NaN or of a value out of range is undefined, so these conversions define the
// result: NaN gives 0, and too large or too small a value gives the nearest limit, which for a
// negative value made unsigned is 0. Truncation goes toward zero, so -1387.5 becomes -1387 and not
// -1388.
TEST(Geometry, ConversionTruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(to_i32(-1387.5), -1387);
  EXPECT_EQ(to_i32(1387.9), 1387);
  EXPECT_EQ(to_i32(std::nan("")), 0);
  EXPECT_EQ(to_i32(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(to_i32(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(to_u32(-5.0), 0u);
  EXPECT_EQ(to_u32(1e12), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(to_u32(std::nan("")), 0u);
  EXPECT_EQ(phys_i32(380, 1.25), 475);
  EXPECT_EQ(phys_i32(72, 1.5), 108);
  EXPECT_EQ(phys_u32(96, 1.25), 120u);
}

// One bubble placement: scale, monitor, then the position and size of `main`, followed by the
// expected side and top-left corner. Everything but the scale is in physical pixels.
struct BubbleCase {
  double s;
  Rect mon;
  PhysicalPosition pos;
  PhysicalSize size;
  const char* side;
  int32_t bx, by;
};

// At scale 1 the bubble is 300 x 88 with a gap of 10, and all three grow with the scale. It goes
// to the side with more room and is centred on the bar's height: 1500 - 10 - 300 = 1190 and 500 +
// (96 - 88) / 2 = 504. With equal room the right side wins. At 1.25 the left edge comes to -1000 -
// 12.5 - 375 = -1387.5, which truncates to -1387.
TEST(Geometry, BubbleBesideMain) {
  // The bottom clamp is the monitor height less the bubble: 1080 - 88 = 992. On a monitor only 50
  // high the same rule gives -38, above the top edge. Below the bar y is 100 + 96 + 10 = 206,
  // above it 400 - 10 - 88 = 302. At height 190 the gapped place would end at 194, so the gap is
  // dropped and the bubble ends at 184.
  const BubbleCase cases[] = {
      {1.0, {0, 0, 1920, 1080}, {1500, 500}, {380, 96}, "left", 1190, 504},
      {1.0, {0, 0, 1920, 1080}, {0, 300}, {72, 96}, "right", 82, 304},
      {1.0, {0, 0, 1920, 1080}, {770, 300}, {380, 96}, "right", 1160, 304},  // equal centres
      {1.0, {0, 0, 1920, 1080}, {100, 1060}, {72, 96}, "right", 182, 992},   // bottom clamp
      {1.5, {0, 0, 2560, 1440}, {2452, 1380}, {108, 144}, "left", 1987, 1308},
      {1.25, {-1920, 0, 1920, 1080}, {-1000, 200}, {475, 120}, "left", -1387, 205},
      // Neither side has room: the roomier side, as far on screen as it
      // goes without covering `main` (gap dropped, edge or main's edge).
      {1.0, {0, 0, 800, 600}, {300, 100}, {380, 96}, "left", 0, 104},
      {1.0, {0, 0, 800, 600}, {120, 200}, {380, 96}, "right", 500, 204},
      // Not even that keeps it on screen: below the bar when it sits in
      // the upper half, above it in the lower half, lined up with the
      // bar's left edge ("right") or right edge ("left").
      {1.0, {0, 0, 800, 600}, {210, 100}, {380, 96}, "right", 210, 206},  // equal room
      {1.0, {0, 0, 800, 600}, {250, 100}, {380, 96}, "left", 330, 206},
      {1.0, {0, 0, 800, 600}, {150, 400}, {380, 96}, "right", 150, 302},
      {1.0, {0, 0, 800, 600}, {200, 20}, {380, 96}, "right", 200, 126},   // upper half, room only below
      {1.0, {0, 0, 800, 600}, {200, 480}, {380, 96}, "right", 200, 382},  // lower half, room only above
      {1.0, {0, 0, 800, 190}, {200, 0}, {380, 96}, "right", 200, 96},     // room only without the gap
      {2.0, {0, 0, 1600, 1200}, {420, 200}, {760, 192}, "right", 420, 412},
      {2.0, {0, 0, 1600, 1200}, {500, 900}, {760, 192}, "left", 660, 704},
      {1.0, {-800, 0, 800, 600}, {-590, 100}, {380, 96}, "right", -590, 206},
      // No room anywhere: the roomier side without the gap, past the edge.
      {1.0, {0, 0, 800, 150}, {210, 30}, {380, 96}, "right", 590, 34},
      {1.0, {0, 0, 800, 600}, {60, 100}, {380, 96}, "right", 450, 104},  // room on the right: the gap kept
      {2.0, {0, 0, 1600, 1200}, {600, 200}, {760, 192}, "left", 0, 208},
      {2.0, {0, 0, 3840, 2160}, {3000, 1000}, {760, 192}, "left", 2380, 1008},
      {1.0, {0, 0, 1920, 50}, {100, 0}, {380, 96}, "right", 490, -38},  // monitor lower than the bubble
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "s=" << c.s << " pos=" << c.pos.x << "," << c.pos.y);
    auto p = bubble_position(c.s, c.pos, c.size, c.mon);
    EXPECT_EQ(p.side, c.side);
    EXPECT_EQ(p.x, c.bx);
    EXPECT_EQ(p.y, c.by);
  }
}

// The bar anywhere across a small screen, at scale 1 and 2: the bubble lies
// wholly on the screen and never over the bar.
TEST(Geometry, BubbleOnASmallScreenStaysOnItAndOffTheBar) {
  // Scale 2 doubles monitor, bar and bubble alike, so the layouts are the same at both scales.
  for (const double s : {1.0, 2.0}) {
    const Rect mon{0, 0, static_cast<uint32_t>(800 * s), static_cast<uint32_t>(600 * s)};
    const auto w = static_cast<uint32_t>(380 * s), h = static_cast<uint32_t>(96 * s);
    const double bw = 300 * s, bh = 88 * s;
    // The last column and row put the bar flush with the far edges: 420 + 380 = 800 and 504 + 96 =
    // 600. The bar itself is therefore wholly on the screen in every layout.
    for (int32_t px = 0; px <= 420; px += 20)
      for (const int32_t py : {0, 100, 252, 400, 504}) {
        const PhysicalPosition pos{static_cast<int32_t>(px * s), static_cast<int32_t>(py * s)};
        SCOPED_TRACE(testing::Message() << "s=" << s << " bar at " << pos.x << "," << pos.y);
        const auto b = bubble_position(s, pos, PhysicalSize{w, h}, mon);
        EXPECT_GE(b.x, 0);
        EXPECT_GE(b.y, 0);
        EXPECT_LE(b.x + bw, mon.w);
        EXPECT_LE(b.y + bh, mon.h);
        // Apart on one axis is enough, and touching edges count as apart, since the placement may
        // drop its gap.
        const bool apart =
            b.x + bw <= pos.x || b.x >= pos.x + int32_t(w) || b.y + bh <= pos.y || b.y >= pos.y + int32_t(h);
        EXPECT_TRUE(apart) << b.x << "," << b.y;
      }
  }
}

// The size of `main` is optional; without it the bubble is placed as if beside a docked tab.
TEST(Geometry, BubbleWithoutSizeUsesTheScaledTab) {
  // 72 x 96 at 1.5 is 108 x 144: the same as the fifth example.
  auto p = bubble_position(1.5, {2452, 1380}, std::nullopt, {0, 0, 2560, 1440});
  EXPECT_EQ(p, (BubblePlacement{1987, 1308, "left"}));
}

// A place to show the window at: monitor, current position, window size and the expected position.
struct ShowCase {
  Rect mon;
  PhysicalPosition pos;
  PhysicalSize size;
  PhysicalPosition want;
};

// Left, top and right keep 60 pixels free, but the bottom only keeps the window on the monitor: y
// 1050 becomes 1080 - 96 = 984, without a margin. A window already clear of the edges does not
// move. The 60 is not scaled: the 475 wide window goes to 2560 - 475 - 60 = 2025.
TEST(Geometry, ShowTargetKeepsAwayFromEdges) {
  const Rect m{0, 0, 1920, 1080};
  // Where two rules conflict, the right and bottom ones win, even past the opposite edge: 400 -
  // 380 - 60 = -40, and 400 - 500 = -100.
  const ShowCase cases[] = {
      {m, {10, 500}, {380, 96}, {60, 500}},
      {m, {1600, 20}, {380, 96}, {1480, 60}},
      {m, {700, 300}, {380, 96}, {700, 300}},
      {m, {700, 1050}, {380, 96}, {700, 984}},
      {m, {30, 1000}, {380, 96}, {60, 984}},
      {{0, 0, 400, 1080}, {10, 300}, {380, 96}, {-40, 300}},     // the right-edge rule wins
      {{0, 0, 1920, 400}, {700, 100}, {380, 500}, {700, -100}},  // taller than the monitor
      {{-1920, -200, 1920, 1080}, {-1910, -190}, {380, 96}, {-1860, -140}},
      {m, {0, 0}, {380, 96}, {60, 60}},
      {{0, 0, 2560, 1440}, {2500, 700}, {475, 120}, {2025, 700}},  // scale 1.25 sizes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos.x << "," << c.pos.y);
    EXPECT_EQ(show_target(c.pos, c.size, c.mon), c.want);
  }
}

// One docking check: where the window rests, its width, the monitor and the tab width, then the
// expected edge and tab position. For an undocked case the target is not looked at.
struct DockCase {
  PhysicalPosition pos;
  uint32_t w;
  Rect mon;
  int32_t tab;
  DockEdge edge;
  PhysicalPosition target;
};

// An edge docks when its gap is below 40 physical pixels, at any scale; exactly 40 does not. A
// window past the edge has a negative gap and docks too. Between left and right the smaller gap
// wins and a tie goes right: at x 25 on a 430 wide monitor both gaps are 25, and the tab lands at
// 430 - 72 = 358. In a corner the side edge is reported, yet y goes to the top as well.
TEST(Geometry, DockTargets) {
  const Rect m{0, 0, 1920, 1080};
  const DockCase cases[] = {
      {{30, 200}, 380, m, 72, DockEdge::Left, {0, 200}},
      {{20, 20}, 380, m, 72, DockEdge::Left, {0, 0}},                                        // corner
      {{700, 10}, 380, m, 72, DockEdge::Top, {700, 0}},                                      // top only
      {{2560 - 570 - 10, 300}, 570, {0, 0, 2560, 1440}, 108, DockEdge::Right, {2452, 300}},  // scale 1.5
      {{30, 300}, 380, {0, 0, 430, 1080}, 72, DockEdge::Right, {358, 300}},                  // left 30, right 20
      {{20, 300}, 380, {0, 0, 430, 1080}, 72, DockEdge::Left, {0, 300}},                     // left 20, right 30
      {{25, 300}, 380, {0, 0, 430, 1080}, 72, DockEdge::Right, {358, 300}},                  // a tie goes right
      {{40, 40}, 380, {0, 0, 460, 1080}, 72, DockEdge::Undocked, {}},                        // exactly 40 everywhere
      {{39, 40}, 380, {0, 0, 460, 1080}, 72, DockEdge::Left, {0, 40}},
      {{-50, 300}, 380, m, 72, DockEdge::Left, {0, 300}},  // partly off the monitor
      {{-1900, 300}, 380, {-1920, 0, 1920, 1080}, 90, DockEdge::Left, {-1920, 300}},
      {{-400, 300}, 380, {-1920, 0, 1920, 1080}, 90, DockEdge::Right, {-90, 300}},
      // Dragged partly below the screen: the tab is lifted just enough to
      // show whole, at any scale; one wholly on the screen stays.
      {{1900 - 380, 1050}, 380, m, 72, DockEdge::Right, {1848, 1080 - 96}},
      {{10, 1070}, 380, m, 72, DockEdge::Left, {0, 1080 - 96}},
      {{2560 - 570, 1400}, 570, {0, 0, 2560, 1440}, 108, DockEdge::Right, {2452, 1440 - 144}},
      {{10, 1080 - 96}, 380, m, 72, DockEdge::Left, {0, 1080 - 96}},
      {{10, 1200}, 380, {0, 100, 1920, 1080}, 72, DockEdge::Left, {0, 100 + 1080 - 96}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos.x << "," << c.pos.y);
    // The tab height follows from the 72 x 96 shape, so 108 gives 144 and 90 gives 120. The bottom
    // limit depends on it: 1440 - 144 = 1296.
    auto d = dock_target(c.pos, c.w, c.mon, c.tab, c.tab * 96 / 72);
    if (c.edge == DockEdge::Undocked) {
      // No docking is an empty result, which must not be read below.
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->edge, c.edge);
    EXPECT_EQ(d->target, c.target);
  }
}

// One opening of the panel: scale, monitor, docked edge and tab position, then the expected panel
// position.
struct ExpandCase {
  double s;
  Rect mon;
  DockEdge edge;
  PhysicalPosition pos;
  PhysicalPosition want;
};

// The panel opens 60 pixels in from its docked edge, unscaled: at 1.5 on the right, 2560 - 570 -
// 60 = 1930. The other axis keeps its position unless the panel would leave the monitor, as 1300
// becomes 1440 - 750 = 690. An undocked window is only kept on the monitor. If the monitor is
// smaller than the panel, its top-left corner wins: 360 - 380 is negative, so x is 0.
TEST(Geometry, ExpandTargets) {
  const ExpandCase cases[] = {
      {1.5, {0, 0, 2560, 1440}, DockEdge::Right, {2452, 400}, {1930, 400}},
      {1.5, {0, 0, 2560, 1440}, DockEdge::Top, {1000, 0}, {1000, 60}},
      {1.5, {0, 0, 2560, 1440}, DockEdge::Left, {0, 1300}, {60, 690}},
      {1.0, {0, 0, 1920, 1080}, DockEdge::Undocked, {1700, 900}, {1540, 580}},
      {1.0, {0, 0, 360, 480}, DockEdge::Right, {288, 100}, {0, 0}},
      {1.0, {0, 0, 1920, 1080}, DockEdge::Left, {0, 0}, {60, 0}},  // position unreadable: (0, 0)
      {1.25, {-1920, -300, 1920, 1080}, DockEdge::Left, {-1920, 100}, {-1860, 100}},
      {2.0, {0, 0, 3840, 2160}, DockEdge::Right, {3696, 2000}, {3020, 1160}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "s=" << c.s << " edge=" << pelno::shell::edge_code(c.edge));
    EXPECT_EQ(expand_target(c.edge, c.pos, c.mon, phys_i32(380, c.s), phys_i32(500, c.s)), c.want);
  }
}

struct CollapseCase {
  double s;
  Rect mon;
  PhysicalPosition pos;
  DockEdge edge;
  PhysicalPosition want;
};

// A collapsing panel goes to the nearer of the left and right edges and keeps its y, even 50
// pixels from the top. At x 770 both gaps are 1920 - 770 - 380 = 770, and the tie goes right. The
// tab width is scaled: 2560 - 108 = 2452 at 1.5.
TEST(Geometry, CollapseTargets) {
  const CollapseCase cases[] = {
      {1.5, {0, 0, 2560, 1440}, {1930, 400}, DockEdge::Right, {2452, 400}},
      {1.0, {0, 0, 1920, 1080}, {100, 300}, DockEdge::Left, {0, 300}},
      {1.0, {0, 0, 1920, 1080}, {770, 300}, DockEdge::Right, {1848, 300}},  // equal gaps
      {1.25, {-1920, 0, 1920, 1080}, {-1800, 200}, DockEdge::Left, {-1920, 200}},
      {2.0, {0, 0, 3840, 2160}, {3000, 50}, DockEdge::Right, {3696, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "s=" << c.s << " x=" << c.pos.x);
    auto d = collapse_target(c.pos, c.mon, phys_i32(380, c.s), phys_i32(72, c.s));
    EXPECT_EQ(d.edge, c.edge);
    EXPECT_EQ(d.target, c.want);
  }
}

// The guard compares the size at scale 1 with the bar (380 x 96) and the panel (380 x 500). A size
// 3 pixels off is left alone, while 10 off is corrected. The nearer height decides, and the
// midpoint (96 + 500) / 2 = 298 counts as the panel, 297 as the bar.
TEST(Geometry, SizeGuard) {
  using pelno::shell::BAR_SIZE;
  using pelno::shell::PANEL_SIZE;
  struct Case {
    PhysicalSize size;
    double s;
    int want;  // 0 none, 1 bar, 2 panel
  };
  // 475 x 150 at 1.25 is 380 x 120, so it has the right width but is too tall for the bar. 440 x
  // 540 would become the panel, so a window meant to have another size must be kept from this rule
  // by the caller.
  const Case cases[] = {
      {{380, 300}, 1.0, 2}, {{380, 298}, 1.0, 2},  {{380, 297}, 1.0, 1},  {{383, 96}, 1.0, 0},
      {{390, 96}, 1.0, 1},  {{72, 96}, 1.0, 1},    {{380, 503}, 1.0, 0},  {{570, 144}, 1.5, 0},
      {{570, 750}, 1.5, 0}, {{475, 150}, 1.25, 1}, {{760, 1000}, 2.0, 0}, {{440, 540}, 1.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height << " s=" << c.s);
    auto fix = panel_size_fix(c.size, c.s);
    if (c.want == 0) {
      EXPECT_FALSE(fix);
      continue;
    }
    ASSERT_TRUE(fix);
    const auto want = c.want == 1 ? BAR_SIZE : PANEL_SIZE;
    // The fix is the unscaled size whatever the scale was, so the caller has to apply the scale.
    EXPECT_EQ(fix->width, want.width);
    EXPECT_EQ(fix->height, want.height);
  }
}

// The result is in logical pixels: the monitor is divided by the scale before centring. At 1.5,
// 2560 becomes 1706.667, and (1706.667 - 440) / 2 = 633.333. The monitor's own origin is added, as
// the second case shows.
TEST(Geometry, ConsentCentre) {
  auto p = center_position({0, 0, 2560, 1440}, 1.5, 440, 540);
  EXPECT_NEAR(p.x, 633.333, 0.001);
  EXPECT_NEAR(p.y, 210.0, 1e-9);
  auto q = center_position({-1920, 0, 1920, 1080}, 1.0, 440, 540);
  EXPECT_DOUBLE_EQ(q.x, -1920 + 740);
  EXPECT_DOUBLE_EQ(q.y, 270);
  auto r = center_position({0, 0, 3840, 2160}, 2.0, 440, 540);
  EXPECT_DOUBLE_EQ(r.x, 740);
  EXPECT_DOUBLE_EQ(r.y, 270);
}

}  // namespace
