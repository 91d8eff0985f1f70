// The speech commands of the pages.
#include "tts/commands.hpp"

#include "tts/speech.hpp"

namespace pelno::tts {

namespace {

// Queues the utterance at once, in the order the calls come, and answers
// when it is over; no thread waits for its turn.
void speak_and_reply(const fw::AppHandle& app, const std::string& text, fw::Reply reply) {
  tts_speak_queued(app, text, [reply = std::move(reply)](fw::Result<void> r) { reply(fw::null_answer(r)); });
}

}  // namespace

void register_commands(fw::CommandTable& table) {
  table.add_deferred("test_tts", [](const fw::AppHandle& app, const fw::Json&, fw::Reply reply) {
    speak_and_reply(app, kTestSentence, std::move(reply));
  });
  table.add_deferred("speak_text", [](const fw::AppHandle& app, const fw::Json& args, fw::Reply reply) {
    auto text = fw::arg<std::string>(args, "speak_text", "text");
    if (!text) return reply(fw::err(text.error()));
    speak_and_reply(app, *text, std::move(reply));
  });
  table.add("tts_finished", fw::CommandKind::Task, [](const fw::AppHandle& app, const fw::Json&) {
    tts_finished(app);
    return fw::Result<fw::Json>(fw::Json());
  });
}

}  // namespace pelno::tts
