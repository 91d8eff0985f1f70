#pragma once
// Test doubles of the speech routine: a loopback HTTP server that plays the
// speech service, a scripted system-voice runner and a log capture.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/test_app.hpp"
#include "fw/log.hpp"
#include "tts/system_voice.hpp"

namespace speech_test {

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  // The value of the first header with this name (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An HTTP/1.1 server on 127.0.0.1 (an ephemeral port) answering one
// request per connection, one connection at a time, with `handler`.
class FakeSpeechServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit FakeSpeechServer(Handler handler = nullptr);
  ~FakeSpeechServer();
  FakeSpeechServer(const FakeSpeechServer&) = delete;
  FakeSpeechServer& operator=(const FakeSpeechServer&) = delete;

  void set_handler(Handler handler);
  std::string base_url() const;
  uint16_t port() const { return port_; }
  std::vector<HttpRequest> requests() const;

  // A reply with the given content type and body.
  static HttpResponse reply(std::string content_type, std::string body, int status = 200, std::string reason = "OK");
  // The usual reply of the service: JSON with the audio under
  // choices[0].message.audio.data.
  static HttpResponse audio_reply(const std::string& base64_audio);

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// Waits (at most 5 s) until no task holds a handle of the application any
// more: the test then drops it on its own thread. When a task thread drops
// the last handle, its pool cannot wait for it, and a thread that outlives
// the test program leaks its thread-local state (OpenSSL's error queue,
// after a request) into the leak checker's report.
void wait_for_tasks_to_let_go(const testkit::TestApp& t);

// A loopback port nobody listens on (bound, read and closed again).
uint16_t unused_loopback_port();

// A system voice that records its jobs and answers as scripted.
// What sox's `play` writes to its standard error on a machine without a
// sound device, ALSA's lines first.
inline constexpr const char* kNoSoundDeviceStderr =
    "ALSA lib confmisc.c:855:(parse_card) cannot find card '0'\n"
    "ALSA lib conf.c:5180:(_snd_config_evaluate) function snd_func_card_inum returned error: No such file or "
    "directory\n"
    "ALSA lib confmisc.c:422:(snd_func_concat) error evaluating strings\n"
    "ALSA lib conf.c:5180:(_snd_config_evaluate) function snd_func_concat returned error: No such file or directory\n"
    "ALSA lib confmisc.c:1334:(snd_func_refer) error evaluating name\n"
    "ALSA lib conf.c:5180:(_snd_config_evaluate) function snd_func_refer returned error: No such file or directory\n"
    "ALSA lib conf.c:5703:(snd_config_expand) Evaluate error: No such file or directory\n"
    "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\n"
    "play FAIL sox: Sorry, there is no default audio device configured\n";

class FakeVoiceRunner final : public pelno::tts::SystemVoiceRunner {
 public:
  using Behaviour = std::function<fw::Result<pelno::tts::ProcessOutcome>(const pelno::tts::SpeechJob&)>;
  explicit FakeVoiceRunner(Behaviour behaviour = nullptr) : behaviour_(std::move(behaviour)) {}
  fw::Result<pelno::tts::ProcessOutcome> run(const pelno::tts::SpeechJob& job) override;
  std::vector<pelno::tts::SpeechJob> jobs() const;

 private:
  Behaviour behaviour_;
  mutable std::mutex mu_;
  std::vector<pelno::tts::SpeechJob> jobs_;
};

}  // namespace speech_test
