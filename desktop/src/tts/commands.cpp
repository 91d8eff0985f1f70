// Placeholder: replaced by the real implementation.
#include "tts/tts.hpp"
namespace desktop_lib::tts {
void register_commands(fw::CommandTable&) {}
fw::Result<void> tts_speak(const fw::AppHandle&, const std::string&) { return {}; }
}
