#pragma once
// The log target of every line the LAN unit writes.

namespace pelno::lan {

inline constexpr const char* kLogTarget = "desktop_lib::local";

}  // namespace pelno::lan
