#pragma once
// A window's shape as a list of pixel rows: what a page draws, given as
// rounded rectangles, for a screen that cannot show transparent pixels (no
// compositing manager) and so shows only the shaped part of the window.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fw::shape {

struct RoundedRect {
  double x = 0, y = 0, w = 0, h = 0;
  double radius = 0;
};

struct Span {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Span&) const = default;
};

// The spans that cover a rounded rectangle: a pixel belongs to it when its
// centre lies inside the rounded outline. The radius is capped at half the
// smaller side; an empty or non-finite rectangle gives nothing.
std::vector<Span> spans(const RoundedRect& r);

// Reads a page's answer: a JSON array of [x, y, width, height, radius]
// arrays. Nothing when the text is not such an array.
std::optional<std::vector<RoundedRect>> parse(std::string_view json);

}  // namespace fw::shape
