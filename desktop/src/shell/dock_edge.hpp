#pragma once
// The screen edge `main` is docked at.
#include <cstdint>

namespace pelno::shell {

// The edges by the numbers the pages are told (the `snap-edge` event, the
// answer of `show_popup`) and the log shows.
enum class DockEdge : int32_t { Undocked = 0, Left = 1, Right = 2, Top = 3 };

// The edge's number on its way to the pages and into the log.
constexpr int32_t edge_code(DockEdge edge) { return static_cast<int32_t>(edge); }

}  // namespace pelno::shell
