#pragma once
// The speech routine: one utterance at a time, the cloud voice played by
// the page, or the system voice without a service key.
#include <string>

#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "framework/result.hpp"

namespace desktop_lib::tts {

inline constexpr const char* kLogTarget = "desktop_lib::tts";

fw::Result<void> tts_speak(const fw::AppHandle& app, const std::string& text);

// Adds test_tts, speak_text and tts_finished.
void register_commands(fw::CommandTable& table);

}  // namespace desktop_lib::tts
