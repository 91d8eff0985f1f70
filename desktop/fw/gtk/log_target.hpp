#pragma once
// The log target of every line the GTK host writes.
#include <string_view>

namespace fw::gtk {

inline constexpr std::string_view kLogTarget = "fw::gtk";

}  // namespace fw::gtk
