#pragma once
// The speech routine: one utterance at a time, the cloud voice played by
// the page, or the system voice without a service key.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/result.hpp"
#include "fw/runtime.hpp"
#include "tts/system_voice.hpp"

#ifndef PELNO_MIMO_BASE_URL
#define PELNO_MIMO_BASE_URL "https://api.xiaomimimo.com"
#endif

namespace pelno::tts {

inline constexpr const char* kLogTarget = "desktop_lib::tts";
inline constexpr const char* kTestSentence = "语音播报测试，如果你能听到这句话，说明配置正常。";

// Speaks one text, waiting on this thread for its turn and its end.
fw::Result<void> tts_speak(const fw::AppHandle& app, const std::string& text);
// The same utterance, queued without holding a thread while it waits for
// its turn: returns at once; `done` gets the result of `tts_speak` on a
// task of the run time (at once, on this thread, for an empty text).
void tts_speak_queued(const fw::AppHandle& app, const std::string& text, std::function<void(fw::Result<void>)> done);

// Adds test_tts, speak_text and tts_finished.
void register_commands(fw::CommandTable& table);

// The page's report that the current clip has ended: fires the pending
// playback signal, if any. Never waits for the speech lock.
void tts_finished(const fw::AppHandle& app);

// ---- settings of the speech routine (per application) ----

// What the program fixes at build time and tests replace: the service's
// base URL, the request time-out, the playback wait and the system voice.
// Change them before the first utterance of the application (the HTTP
// client takes the request time-out when it is built).
class TtsSettings {
 public:
  struct Values {
    std::string base_url = PELNO_MIMO_BASE_URL;
    std::chrono::milliseconds request_timeout{30000};
    std::chrono::milliseconds playback_wait{30000};
    std::shared_ptr<SystemVoiceRunner> system_voice;  // null: espeak-ng
  };
  Values get() const;
  void set_base_url(std::string url);
  void set_request_timeout(std::chrono::milliseconds d);
  void set_playback_wait(std::chrono::milliseconds d);
  void set_system_voice(std::shared_ptr<SystemVoiceRunner> runner);

 private:
  mutable std::mutex mu_;
  Values v_;
};

inline TtsSettings& tts_settings(const fw::AppHandle& app) { return app.state<TtsSettings>(); }

// ---- process-wide state ----

// `tts_speech_lock`: fair (first come, first served), held for a whole
// utterance. A type of its own, so the application holds one.
struct SpeechLock : fw::FifoMutex {};

// `tts_done_sender`: the playback-finished signal of the waiting utterance.
struct DoneSlot {
  std::mutex mu;
  std::optional<fw::OneShotSender<bool>> sender;
};

// ---- pieces of the cloud voice ----

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// Finds the Base64 audio text in a JSON reply.
fw::Result<std::string> extract_tts_audio(std::string_view body);
// The extracted text, or the Base64 of the whole body when extraction failed.
std::string audio_or_raw_base64(const fw::Result<std::string>& extracted, std::string_view body);

// Whether the service key may be sent in a header: no CR, LF, other bytes
// below 32 but tab, nor DEL.
bool key_is_header_safe(std::string_view key);

// The request body for the styled text and the voice.
fw::Json speech_request_body(const std::string& styled_text, const std::string& voice);

// Asks the service for audio: POST "{base}/v1/chat/completions" through the
// application's `tts_http_client`. Answers the Base64 audio or the error
// text of the utterance.
fw::Result<std::string> request_cloud_audio(const fw::AppHandle& app, const std::string& api_key,
                                            const std::string& voice, const std::string& styled_text);

}  // namespace pelno::tts
