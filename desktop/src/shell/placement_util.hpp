#pragma once
// Reads shared by the placement routines.
#include <optional>

#include "fw/host.hpp"
#include "shell/geometry.hpp"

namespace pelno::shell {

// The window's scale factor; 1.0 when it cannot be read (or is no usable
// factor).
double read_scale(const fw::Window& w);
// The full rectangle of the window's current monitor; nothing when the
// host fails or the window lies on none.
std::optional<geometry::Rect> read_monitor(const fw::Window& w);

}  // namespace pelno::shell
