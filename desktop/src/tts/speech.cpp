// `tts_speak`: one utterance at a time, in the order they ask.
#include "tts/speech.hpp"

#include "config/config.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "tts/cloud.hpp"
#include "tts/log_target.hpp"

namespace pelno::tts {

TtsSettings::Values TtsSettings::get() const {
  std::lock_guard lk(mu_);
  return v_;
}
void TtsSettings::set_base_url(std::string url) {
  std::lock_guard lk(mu_);
  v_.base_url = std::move(url);
}
void TtsSettings::set_request_timeout(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  v_.request_timeout = d;
}
void TtsSettings::set_playback_wait(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  v_.playback_wait = d;
}
void TtsSettings::set_system_voice(std::shared_ptr<SystemVoiceRunner> runner) {
  std::lock_guard lk(mu_);
  v_.system_voice = std::move(runner);
}

namespace {

// Hands the audio to the page and waits for its report, at most `wait`.
void play_through_page(const fw::AppHandle& app, std::string audio, uint8_t volume, std::chrono::milliseconds wait) {
  auto& slot = app.state<DoneSlot>();
  auto [tx, rx] = fw::oneshot<bool>();
  {
    std::lock_guard lk(slot.mu);
    slot.sender = std::move(tx);  // an older sender is dropped, closing its channel
  }

  fw::Json payload;
  payload["audio"] = std::move(audio);
  payload["format"] = "wav";
  payload["volume"] = volume;
  app.emit("tts-audio", payload);
  app.emit("tts-status", "播放中");

  switch (rx.wait_for(wait)) {
    case fw::RecvStatus::Value: fw::log::info(kLogTarget, "TTS 播放完成"); break;
    case fw::RecvStatus::Closed: fw::log::warn(kLogTarget, "TTS 播放完成信号通道已关闭"); break;
    case fw::RecvStatus::Timeout:
      fw::log::warn(kLogTarget, "TTS 播放等待超时（{} 秒），可能前端未响应或已崩溃，强制释放锁",
                    std::chrono::ceil<std::chrono::seconds>(wait).count());
      app.emit("tts-status", "播放超时");
      break;
  }

  std::optional<fw::OneShotSender<bool>> leftover;
  {
    std::lock_guard lk(slot.mu);
    leftover = std::move(slot.sender);
    slot.sender.reset();
  }
}

// One utterance, its turn on the speech lock already taken.
fw::Result<void> speak_in_turn(const fw::AppHandle& app, const std::string& trimmed) {
  config::AppConfig cfg = config::load_config(app);

  if (fw::trim(cfg.mimo_api_key).empty()) return speak_with_system_voice(app, trimmed, cfg.volume);

  app.emit("tts-status", "正在合成语音...");
  std::string tag(fw::trim(cfg.style_tag));
  std::string styled = tag.empty() ? trimmed : fmt::format("({}){}", tag, trimmed);
  // The text is a phone's: escaped, so it cannot forge records of its own.
  fw::log::info(kLogTarget, "[TTS] voice={}, style_tag='{}', styled_text='{}'", fw::log_safe(cfg.voice),
                fw::log_safe(cfg.style_tag), fw::log_safe(styled));

  PELNO_TRY(audio, request_cloud_audio(app, cfg.mimo_api_key, cfg.voice, styled));

  play_through_page(app, std::move(audio.value()), cfg.volume, tts_settings(app).get().playback_wait);
  return {};
}

}  // namespace

fw::Result<void> tts_speak(const fw::AppHandle& app, const std::string& text) {
  std::string trimmed(fw::trim(text));
  if (trimmed.empty()) return {};
  auto& lock = app.state<SpeechLock>();
  lock.lock();
  fw::FifoTurn turn(lock);  // held for the whole utterance
  return speak_in_turn(app, trimmed);
}

void tts_speak_queued(const fw::AppHandle& app, const std::string& text, std::function<void(fw::Result<void>)> done) {
  std::string trimmed(fw::trim(text));
  if (trimmed.empty()) {
    if (done) done({});
    return;
  }
  auto& lock = app.state<SpeechLock>();
  lock.lock_then_spawn(app.runtime(), [app, &lock, trimmed = std::move(trimmed), done = std::move(done)] {
    fw::Result<void> r;
    {
      fw::FifoTurn turn(lock);
      r = speak_in_turn(app, trimmed);
    }  // the next utterance may start while this one is reported
    if (done) done(std::move(r));
  });
}

void tts_finished(const fw::AppHandle& app) {
  auto& slot = app.state<DoneSlot>();
  std::optional<fw::OneShotSender<bool>> sender;
  {
    std::lock_guard lk(slot.mu);
    sender = std::move(slot.sender);
    slot.sender.reset();
  }
  if (sender && *sender) sender->send(true);  // a closed channel is ignored
}

}  // namespace pelno::tts
