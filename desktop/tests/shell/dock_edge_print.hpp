#pragma once
// Dock edges print as their numbers in test failures.
#include <ostream>

#include "shell/dock_edge.hpp"

namespace pelno::shell {

inline void PrintTo(DockEdge edge, std::ostream* os) { *os << edge_code(edge); }

}  // namespace pelno::shell
