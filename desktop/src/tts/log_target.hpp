#pragma once
// The log target of every line the speech unit writes.

namespace pelno::tts {

inline constexpr const char* kLogTarget = "desktop_lib::tts";

}  // namespace pelno::tts
