#pragma once
// The log target of every line the notification intake unit writes.

namespace pelno::notify {

inline constexpr const char* kLogTarget = "desktop_lib::notify";

}  // namespace pelno::notify
