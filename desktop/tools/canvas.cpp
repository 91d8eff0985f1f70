/*
 * Draws pictures by evaluating functions at points. The shape builders return closures giving a
 * signed distance, and the combinators wrap such closures into new ones, so a whole drawing is one
 * function of a point; paints work the same way for colours. Canvas::fill evaluates both at pixel
 * centres, turns the distance into coverage and blends the result over what is already there, so
 * the order of fills is the stacking order. The canvas holds premultiplied doubles until rgba()
 * converts them to straight bytes.
 */
#include "tools/canvas.hpp"

#include <algorithm>
#include <numbers>

namespace pelno::tools {

// Takes 0xRRGGBB: 0xFF8000 gives r = 1, g = 128/255, b = 0.
Color rgb(uint32_t hex, double alpha) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha};
}

// Clamping t makes gradients keep their end colours beyond their ends.
Color mix(Color a, Color b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

Sdf circle(V2 c, double r) {
  return [=](V2 p) { return length(p - c) - r; };
}

Sdf ellipse(V2 c, V2 radii) {
  // A close approximation of the distance that is exact on the edge.
  return [=](V2 p) {
    V2 q = p - c;
    double k0 = std::hypot(q.x / radii.x, q.y / radii.y);
    double k1 = std::hypot(q.x / (radii.x * radii.x), q.y / (radii.y * radii.y));
    // At the centre both k0 and k1 are 0 and the division below would give NaN; the smaller radius
    // is the distance to the nearest edge there.
    if (k1 < 1e-12) return -std::min(radii.x, radii.y);
    return k0 * (k0 - 1.0) / k1;
  };
}

// Measures to a rectangle shrunk by the radius and then takes the radius off. For half = (10, 5),
// radius 2 and a point 12 to the right of the centre, q = (4, -3), so the result is 4 + 0 - 2 = 2.
// The radius should not exceed the smaller half side.
Sdf rounded_rect(V2 c, V2 half, double radius) {
  return [=](V2 p) {
    V2 q{std::abs(p.x - c.x) - half.x + radius, std::abs(p.y - c.y) - half.y + radius};
    V2 outside{std::max(q.x, 0.0), std::max(q.y, 0.0)};
    return length(outside) + std::min(std::max(q.x, q.y), 0.0) - radius;
  };
}

namespace {

// Projects p onto the segment and clamps to its ends, which is what gives lines round caps. A
// segment of length 0 is treated as a point.
double segment_distance(V2 p, V2 a, V2 b) {
  V2 pa = p - a;
  V2 ba = b - a;
  double len2 = dot(ba, ba);
  double h = len2 > 0 ? std::clamp(dot(pa, ba) / len2, 0.0, 1.0) : 0.0;
  return length(pa - ba * h);
}

}  // namespace

Sdf segment(V2 a, V2 b, double half_width) {
  return [=](V2 p) { return segment_distance(p, a, b) - half_width; };
}

// Keeps the smallest squared distance to an edge and flips the sign at each edge that a horizontal
// ray from p crosses, so an odd count means inside. Needs at least one point.
Sdf polygon(std::vector<V2> v, double round) {
  return [v = std::move(v), round](V2 p) {
    const size_t n = v.size();
    double d = dot(p - v[0], p - v[0]);
    double s = 1.0;
    // j trails i and starts at the last point, so the closing edge is included.
    for (size_t i = 0, j = n - 1; i < n; j = i, ++i) {
      V2 e = v[j] - v[i];
      V2 w = p - v[i];
      double len2 = dot(e, e);
      double h = len2 > 0 ? std::clamp(dot(w, e) / len2, 0.0, 1.0) : 0.0;
      V2 b = w - e * h;
      d = std::min(d, dot(b, b));
      // The range in y is half open: a corner shared by two edges is not counted twice, and a
      // horizontal edge is not counted at all.
      bool c1 = p.y >= v[i].y;
      bool c2 = p.y < v[j].y;
      bool c3 = e.x * w.y > e.y * w.x;
      if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) s = -s;
    }
    return s * std::sqrt(d) - round;
  };
}

Sdf polyline(std::vector<V2> v, double half_width) {
  return [v = std::move(v), half_width](V2 p) {
    // With fewer than two points this value stays, far outside, and nothing is painted.
    double d = 1e30;
    for (size_t i = 1; i < v.size(); ++i) d = std::min(d, segment_distance(p, v[i - 1], v[i]));
    return d - half_width;
  };
}

// Returns steps + 1 points, both ends included; steps divides, so it must be at least 1.
std::vector<V2> quad_bezier(V2 a, V2 ctrl, V2 b, int steps) {
  std::vector<V2> out;
  for (int i = 0; i <= steps; ++i) {
    double t = static_cast<double>(i) / steps;
    double u = 1 - t;
    out.push_back(a * (u * u) + ctrl * (2 * u * t) + b * (t * t));
  }
  return out;
}

// A span leaves out its end, which the next span starts with, so no point is doubled: 4 points at
// 12 per span give 48. The curve is closed by polygon joining last to first.
std::vector<V2> smooth_closed(const std::vector<V2>& pts, int per_span) {
  std::vector<V2> out;
  const size_t n = pts.size();
  for (size_t i = 0; i < n; ++i) {
    // Adding n before subtracting 1 keeps the unsigned index from wrapping at i = 0.
    V2 p0 = pts[(i + n - 1) % n], p1 = pts[i], p2 = pts[(i + 1) % n], p3 = pts[(i + 2) % n];
    for (int k = 0; k < per_span; ++k) {
      double t = static_cast<double>(k) / per_span;
      double t2 = t * t, t3 = t2 * t;
      out.push_back((p1 * 2 + (p2 - p0) * t + (p0 * 2 - p1 * 5 + p2 * 4 - p3) * t2 + (p1 * 3 - p0 - p2 * 3 + p3) * t3) *
                    0.5);
    }
  }
  return out;
}

Sdf unite(Sdf a, Sdf b) {
  return [=](V2 p) { return std::min(a(p), b(p)); };
}

Sdf intersect(Sdf a, Sdf b) {
  return [=](V2 p) { return std::max(a(p), b(p)); };
}

// Negating b turns it inside out, so this is the intersection with everything outside b.
Sdf subtract(Sdf a, Sdf b) {
  return [=](V2 p) { return std::max(a(p), -b(p)); };
}

Sdf grow(Sdf a, double by) {
  return [=](V2 p) { return a(p) - by; };
}

Sdf outline(Sdf a, double half_width) {
  return [=](V2 p) { return std::abs(a(p)) - half_width; };
}

// Turns the point backwards instead of the shape, hence the minus. As y grows downwards, positive
// degrees turn clockwise on the picture.
Sdf rotate(Sdf a, V2 center, double degrees) {
  const double r = -degrees * std::numbers::pi / 180.0;
  const double c = std::cos(r), s = std::sin(r);
  return [=](V2 p) {
    V2 q = p - center;
    return a(V2{q.x * c - q.y * s, q.x * s + q.y * c} + center);
  };
}

Sdf mirror_x(Sdf a, double axis) {
  return [=](V2 p) { return a(V2{2 * axis - p.x, p.y}); };
}

// Looks up the point in the unscaled shape, then scales the distance back. For a circle of radius
// 2 and factor 3, a point 9 away is looked up at 3, giving 1 * 3 = 3 = 9 - 6.
Sdf scale(Sdf a, V2 center, double factor) {
  return [=](V2 p) { return a((p - center) * (1.0 / factor) + center) * factor; };
}

Paint solid(Color c) {
  return [=](V2) { return c; };
}

// If both ends coincide, the paint is colour a everywhere instead of a division by zero.
Paint linear(V2 from, Color a, V2 to, Color b) {
  V2 d = to - from;
  double len2 = dot(d, d);
  return [=](V2 p) { return mix(a, b, len2 > 0 ? dot(p - from, d) / len2 : 0.0); };
}

Paint radial(V2 center, double radius, Color inner, Color outer) {
  return [=](V2 p) { return mix(inner, outer, length(p - center) / radius); };
}

// The longer side spans the design: 64 units on 128 pixels make 0.5 units per pixel. Widening
// width first keeps the buffer size from overflowing 32 bits.
Canvas::Canvas(uint32_t width, uint32_t height, double design)
    : width_(width),
      height_(height),
      units_per_pixel_(design / std::max(width, height)),
      px_(size_t{width} * height * 4, 0.0) {}

// Replaces what was there, alpha included, instead of blending over it.
void Canvas::clear(Color c) {
  for (size_t i = 0; i < px_.size(); i += 4) {
    px_[i] = c.r * c.a;
    px_[i + 1] = c.g * c.a;
    px_[i + 2] = c.b * c.a;
    px_[i + 3] = c.a;
  }
}

void Canvas::fill(const Sdf& shape, const Paint& paint, double soft, double opacity) {
  // The edge ramp spans one pixel, plus `soft` design units.
  const double ramp = units_per_pixel_ + soft;
  for (uint32_t y = 0; y < height_; ++y) {
    for (uint32_t x = 0; x < width_; ++x) {
      V2 p{(x + 0.5) * units_per_pixel_, (y + 0.5) * units_per_pixel_};
      double d = shape(p);
      // Half covered on the edge itself, full at half a ramp inside, none at half a ramp outside.
      // With a ramp of 1, d = 0.25 gives 0.25.
      double cover = std::clamp(0.5 - d / ramp, 0.0, 1.0);
      if (cover <= 0) continue;
      Color c = paint(p);
      double a = std::clamp(c.a * cover * opacity, 0.0, 1.0);
      double* o = &px_[(size_t{y} * width_ + x) * 4];
      // Source-over blending; o is premultiplied, so the old value just shrinks by 1 - a.
      o[0] = c.r * a + o[0] * (1 - a);
      o[1] = c.g * a + o[1] * (1 - a);
      o[2] = c.b * a + o[2] * (1 - a);
      o[3] = a + o[3] * (1 - a);
    }
  }
}

// Divides the alpha out again: 0.25 at alpha 0.5 becomes 0.5 and is stored as 128. Pixels with
// alpha 0 stay all zero, which avoids dividing by it.
std::vector<uint8_t> Canvas::rgba() const {
  std::vector<uint8_t> out(px_.size());
  auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  for (size_t i = 0; i < px_.size(); i += 4) {
    double a = px_[i + 3];
    if (a <= 0) continue;
    out[i] = byte(px_[i] / a);
    out[i + 1] = byte(px_[i + 1] / a);
    out[i + 2] = byte(px_[i + 2] / a);
    out[i + 3] = byte(a);
  }
  return out;
}

}  // namespace pelno::tools
