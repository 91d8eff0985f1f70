// The spans that shape a window to the rounded rectangles its page draws.
#include "fw/shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace {

using fw::shape::RoundedRect;
using fw::shape::Span;

// Every pixel the spans cover, checked to be covered once.
std::set<std::pair<int, int>> pixels(const std::vector<Span>& spans) {
  // The set's insert reports false for a pixel it already holds, so two overlapping spans fail
  // here at that pixel. Span ends are exclusive: x = 6 with w = 368 covers 6 to 373.
  std::set<std::pair<int, int>> out;
  for (const auto& s : spans)
    for (int y = s.y; y < s.y + s.h; ++y)
      for (int x = s.x; x < s.x + s.w; ++x) EXPECT_TRUE(out.insert({x, y}).second) << x << "," << y;
  return out;
}

TEST(Shape, SquareCornersCoverTheRectangle) {
  EXPECT_EQ(fw::shape::spans({6, 6, 368, 84, 0}), (std::vector<Span>{{6, 6, 368, 84}}));
}

TEST(Shape, RoundedCornersLeaveTheCornerPixelsOut) {
  struct Case {
    RoundedRect r;
  };
  // The third radius cannot fit: 40 on a 7 by 5 rectangle comes down to 2.5, half the shorter
  // side. The fourth has fractional edges as well as a radius that is too large, 12 against a
  // limit of 10.
  const Case cases[] = {{{6, 6, 368, 84, 20}}, {{10, 22, 52, 52, 26}}, {{0, 0, 7, 5, 40}}, {{2.4, 3.6, 30, 20, 12}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r.x << "," << c.r.y << " " << c.r.w << "x" << c.r.h << " r" << c.r.radius);
    const auto px = pixels(fw::shape::spans(c.r));
    // Both edges are rounded, not the origin and the size. For the fourth case x runs from 2 to 32
    // and y from 4 to 24.
    const int x0 = static_cast<int>(std::lround(c.r.x)), y0 = static_cast<int>(std::lround(c.r.y));
    const int x1 = static_cast<int>(std::lround(c.r.x + c.r.w)), y1 = static_cast<int>(std::lround(c.r.y + c.r.h));
    const double rad = std::min({c.r.radius, (x1 - x0) / 2.0, (y1 - y0) / 2.0});
    // A pixel is in when its centre lies inside the outline (a pixel's
    // width of tolerance on the curve itself).
    for (int y = y0 - 1; y <= y1; ++y)
      for (int x = x0 - 1; x <= x1; ++x) {
        const double cx = x + 0.5, cy = y + 0.5;
        // The nearest point of the rectangle inset by the radius. For pixel (6, 6) of the first
        // case it is (26, 26), about 27.6 from the centre (6.5, 6.5), so with radius 20 the pixel
        // is out.
        const double qx = std::clamp(cx, x0 + rad, x1 - rad), qy = std::clamp(cy, y0 + rad, y1 - rad);
        const double d = std::hypot(cx - qx, cy - qy);
        const bool inside = cx > x0 && cx < x1 && cy > y0 && cy < y1 && d <= rad;
        if (std::abs(d - rad) < 1.0) continue;
        EXPECT_EQ(px.count({x, y}) == 1, inside) << x << "," << y;
      }
  }
}

TEST(Shape, EmptyOrBrokenRectanglesGiveNothing) {
  // NaN compares false with everything, so a plain test for a width of zero or less would let it
  // through; 1e300 does not fit an int.
  for (const RoundedRect& r :
       std::vector<RoundedRect>{RoundedRect{0, 0, 0, 10, 2}, RoundedRect{0, 0, 10, -1, 2},
                                RoundedRect{0, 0, std::nan(""), 10, 2}, RoundedRect{0, 0, 1e300, 10, 0}})
    EXPECT_TRUE(fw::shape::spans(r).empty());
}

TEST(Shape, ReadsThePagesAnswer) {
  auto r = fw::shape::parse("[[6,6,368,84,20],[10.5,2,52,52,26]]");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].x, 10.5);
  EXPECT_EQ((*r)[1].radius, 26);
  EXPECT_TRUE(fw::shape::parse("[]").has_value());
  // An empty list is a valid answer, but one bad entry, such as four numbers or a quoted radius,
  // refuses the whole text.
  for (const char* bad : {"", "null", "{}", "[[1,2,3,4]]", "[[1,2,3,4,\"5\"]]", "[1]", "[[1,2,3,4,5]"})
    EXPECT_FALSE(fw::shape::parse(bad)) << bad;
}

}  // namespace
