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

#include "fw/app.hpp"
#include "fw/result.hpp"
#include "fw/runtime.hpp"
#include "tts/system_voice.hpp"

namespace pelno::tts {

// Speaks one text, waiting on this thread for its turn and its end.
fw::Result<void> tts_speak(const fw::AppHandle& app, const std::string& text);
// The same utterance, queued without holding a thread while it waits for
// its turn: returns at once; `done` gets the result of `tts_speak` on a
// task of the run time (at once, on this thread, for an empty text).
void tts_speak_queued(const fw::AppHandle& app, const std::string& text, std::function<void(fw::Result<void>)> done);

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
    std::string base_url = PELNO_MIMO_BASE_URL;  // the build setting of that name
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

}  // namespace pelno::tts
