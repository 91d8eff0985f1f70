#include "notify/notify.hpp"

#include "config/config.hpp"
#include "framework/log.hpp"
#include "tts/tts.hpp"

namespace desktop_lib::notify {

namespace {

void show_toast_task(const fw::AppHandle& app, const std::string& title, const std::string& message) {
  (void)app.notifications().show(title, message);  // a failed toast is ignored
}

// Queues the utterance on the speech lock: no thread waits for the turn,
// however long the backlog.
void speak_message_task(const fw::AppHandle& app, const std::string& text) {
  tts::tts_speak_queued(app, text, [app](fw::Result<void> r) {
    if (!r) {
      fw::log::error(kLogTarget, "TTS 播报失败: {}", r.error());
      app.emit("tts-error", fw::Json(r.error()));
    }
  });
}

}  // namespace

void handle_incoming_message(const fw::AppHandle& app, const std::string& id, const std::string& title,
                             const std::string& message, const std::string& package, int64_t time) {
  int64_t now_ms = app.clock().unix_millis();
  if (now_ms < 0) now_ms = 0;

  fw::Json payload;
  payload["id"] = id.empty() ? std::to_string(now_ms) : id;
  payload["title"] = title.empty() ? std::string("新消息") : title;
  payload["message"] = message;
  payload["time"] = time >= 1 ? time : now_ms / 1000;
  payload["package"] = package;
  std::string shown_title = payload["title"].get<std::string>();
  app.emit("new-message", payload);

  app.runtime().spawn([app, shown_title, message] { show_toast_task(app, shown_title, message); });

  if (config::load_config(app).auto_play) {
    std::string text = shown_title + "。" + message;
    speak_message_task(app, text);
  }
}

}  // namespace desktop_lib::notify
