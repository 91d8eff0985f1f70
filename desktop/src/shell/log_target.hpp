#pragma once
// The log target of every line the shell writes.

namespace pelno::shell {

inline constexpr const char* kLogTarget = "desktop_lib";

}  // namespace pelno::shell
