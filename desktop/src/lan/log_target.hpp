#pragma once
// The log target of every line the LAN unit writes.

namespace desktop_lib::local {

inline constexpr const char* kLogTarget = "desktop_lib::local";

}  // namespace desktop_lib::local
