#pragma once
// The log target of every line the settings unit writes.

namespace pelno::config {

inline constexpr const char* kLogTarget = "desktop_lib::config";

}  // namespace pelno::config
