#pragma once
// Anti-aliased vector drawing for the build's pictures. Shapes are signed
// distance functions in "design units" (a picture is designed on a square
// of `design` units and rendered at any pixel size); the coverage of each
// pixel comes from the distance, so every edge is smooth at every size.
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace pelno::tools {

struct V2 {
  double x = 0;
  double y = 0;
};
inline V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
inline V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
inline V2 operator*(V2 a, double s) { return {a.x * s, a.y * s}; }
inline double dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
inline double length(V2 a) { return std::sqrt(dot(a, a)); }

// Straight (not premultiplied) colour, components 0..1.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
};
Color rgb(uint32_t hex, double alpha = 1.0);
Color mix(Color a, Color b, double t);

// Negative inside, positive outside, in design units.
using Sdf = std::function<double(V2)>;
// The colour at a point (gradients).
using Paint = std::function<Color(V2)>;

Sdf circle(V2 c, double r);
Sdf ellipse(V2 c, V2 radii);
Sdf rounded_rect(V2 c, V2 half, double radius);
Sdf segment(V2 a, V2 b, double half_width);
// A closed polygon; `round` grows it outward with rounded corners.
Sdf polygon(std::vector<V2> points, double round = 0);
// An open line through the points, `half_width` each side, round caps.
Sdf polyline(std::vector<V2> points, double half_width);

// The points of a quadratic Bezier curve (for polylines and polygons).
std::vector<V2> quad_bezier(V2 a, V2 ctrl, V2 b, int steps = 24);
// A smooth closed curve through the points (Catmull-Rom), `per_span`
// points between two given ones.
std::vector<V2> smooth_closed(const std::vector<V2>& points, int per_span = 12);

Sdf unite(Sdf a, Sdf b);
Sdf intersect(Sdf a, Sdf b);
Sdf subtract(Sdf a, Sdf b);  // a without b
Sdf grow(Sdf a, double by);  // negative: shrink
// The band of width 2 * half_width around the edge of a shape.
Sdf outline(Sdf a, double half_width);
Sdf rotate(Sdf a, V2 center, double degrees);
// The shape mirrored about the vertical line x = axis.
Sdf mirror_x(Sdf a, double axis);
// The shape scaled by `factor` about `center` (distances stay exact).
Sdf scale(Sdf a, V2 center, double factor);

Paint solid(Color c);
Paint linear(V2 from, Color a, V2 to, Color b);
Paint radial(V2 center, double radius, Color inner, Color outer);

class Canvas {
 public:
  // A transparent picture of `width` x `height` pixels showing a design of
  // `design` units across.
  Canvas(uint32_t width, uint32_t height, double design);

  // Paints the shape, its edge anti-aliased; `soft` widens the edge by so
  // many design units (soft shadows and glows). `opacity` scales alpha.
  void fill(const Sdf& shape, const Paint& paint, double soft = 0, double opacity = 1);
  void fill(const Sdf& shape, Color color, double soft = 0, double opacity = 1) {
    fill(shape, solid(color), soft, opacity);
  }
  // Fills the whole picture.
  void clear(Color color);

  // Straight RGBA bytes, rows from the top.
  std::vector<uint8_t> rgba() const;
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  uint32_t width_;
  uint32_t height_;
  double units_per_pixel_;
  std::vector<double> px_;  // premultiplied RGBA
};

}  // namespace pelno::tools
