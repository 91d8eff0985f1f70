/*
 * Turns rounded rectangles into rows of whole pixels. The JSON reader checks form only and passes
 * numbers on whatever their size; the conversion drops those out of range, emits corner rows in
 * mirrored pairs from the outside in, and fills the rest with one block.
 */
#include "fw/shape.hpp"

#include <algorithm>
#include <cmath>

#include "fw/json.hpp"

namespace fw::shape {

std::vector<Span> spans(const RoundedRect& r) {
  std::vector<Span> out;
  const double vals[] = {r.x, r.y, r.w, r.h, r.radius};
  // The bound keeps the rounded edges and their differences within int32_t.
  if (!std::all_of(std::begin(vals), std::end(vals), [](double v) { return std::isfinite(v) && std::abs(v) < 1e6; }))
    return out;
  const auto x0 = static_cast<int32_t>(std::lround(r.x));
  const auto y0 = static_cast<int32_t>(std::lround(r.y));
  const auto x1 = static_cast<int32_t>(std::lround(r.x + r.w));
  const auto y1 = static_cast<int32_t>(std::lround(r.y + r.h));
  const int32_t w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0) return out;
  const double rad = std::clamp(r.radius, 0.0, std::min(w, h) / 2.0);
  // Rows of the corners, from the top and bottom edge inwards.
  const auto rows = static_cast<int32_t>(std::ceil(rad));
  for (int32_t j = 0; j < rows && 2 * j < h; ++j) {
    const double dy = rad - (j + 0.5);
    // With w = h = 10 and radius 5, row 0 has dy 4.5 and inset 2.82, so 3 pixels go from each side
    // and 4 remain.
    const double inset = dy > 0 ? rad - std::sqrt(rad * rad - dy * dy) : 0.0;
    const auto in = static_cast<int32_t>(std::lround(inset));
    if (w - 2 * in <= 0) continue;
    out.push_back({x0 + in, y0 + j, w - 2 * in, 1});
    // The middle row of an odd height is its own mirror and goes out once: h = 5, j = 2.
    if (y1 - 1 - j != y0 + j) out.push_back({x0 + in, y1 - 1 - j, w - 2 * in, 1});
  }
  if (h - 2 * rows > 0) out.push_back({x0, y0 + rows, w, h - 2 * rows});
  return out;
}

std::optional<std::vector<RoundedRect>> parse(std::string_view json) {
  Json v = Json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  std::vector<RoundedRect> out;
  for (const auto& e : v) {
    if (!e.is_array() || e.size() != 5) return std::nullopt;
    for (const auto& n : e)
      if (!n.is_number()) return std::nullopt;
    out.push_back({e[0].get<double>(), e[1].get<double>(), e[2].get<double>(), e[3].get<double>(), e[4].get<double>()});
  }
  return out;
}

}  // namespace fw::shape
