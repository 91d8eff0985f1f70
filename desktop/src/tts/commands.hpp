#pragma once
// The speech commands of the pages.
#include "fw/commands.hpp"

namespace pelno::tts {

inline constexpr const char* kTestSentence = "语音播报测试，如果你能听到这句话，说明配置正常。";

// Adds test_tts, speak_text and tts_finished.
void register_commands(fw::CommandTable& table);

}  // namespace pelno::tts
