// The speech commands of the pages.
#include "framework/commands.hpp"
#include "tts/tts.hpp"

namespace desktop_lib::tts {

void register_commands(fw::CommandTable& table) {
  table.add("test_tts", fw::CommandKind::Task,
            [](const fw::AppHandle& app, const fw::Json&) { return fw::null_answer(tts_speak(app, kTestSentence)); });
  table.add("speak_text", fw::CommandKind::Task,
            [](const fw::AppHandle& app, const fw::Json& args) -> fw::Result<fw::Json> {
              PELNO_TRY(text, fw::arg<std::string>(args, "speak_text", "text"));
              return fw::null_answer(tts_speak(app, *text));
            });
  table.add("tts_finished", fw::CommandKind::Task, [](const fw::AppHandle& app, const fw::Json&) {
    tts_finished(app);
    return fw::Result<fw::Json>(fw::Json());
  });
}

}  // namespace desktop_lib::tts
