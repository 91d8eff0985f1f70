#pragma once
// A test application wired for speech: its own fake speech service, a fake
// system voice and settings written through the settings store.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/seal.hpp"
#include "testkit/test_app.hpp"
#include "support/fake_speech_server.hpp"
#include "tts/cloud.hpp"
#include "tts/commands.hpp"
#include "tts/speech.hpp"

namespace tts_test {

using namespace std::chrono_literals;

struct SpeechApp {
  testkit::TestApp t;
  speech_test::FakeSpeechServer server;
  std::shared_ptr<speech_test::FakeVoiceRunner> voice = std::make_shared<speech_test::FakeVoiceRunner>();

  SpeechApp() {
    pelno::config::set_seal_key_store(app(), pelno::config::SealKeyStore::KeyFile);
    auto& s = pelno::tts::tts_settings(app());
    s.set_base_url(server.base_url());
    s.set_request_timeout(5s);
    s.set_playback_wait(10s);
    s.set_system_voice(voice);
  }

  ~SpeechApp() { speech_test::wait_for_tasks_to_let_go(t); }

  fw::AppHandle app() const { return t.handle(); }

  void configure(const std::function<void(pelno::config::AppConfig&)>& change) {
    auto cfg = pelno::config::load_config(app());
    change(cfg);
    ASSERT_TRUE(pelno::config::write_config(app(), cfg).ok());
  }

  // The page: answers every clip with tts_finished as soon as it arrives.
  void page_finishes_every_clip() {
    // A weak hold: the host belongs to the application, so a handle kept
    // here would keep the application alive for ever.
    std::weak_ptr<fw::AppCore> weak = app().core();
    t.host().add_listener([weak](const fw::headless::EmittedEvent& e) {
      if (e.event != "tts-audio") return;
      if (auto core = weak.lock()) pelno::tts::tts_finished(fw::AppHandle(core));
    });
  }

  // The payloads of every event named `name`, in order.
  std::vector<fw::Json> payloads(const std::string& name) const {
    std::vector<fw::Json> out;
    for (auto& e : t.host().events_named(name)) out.push_back(e.payload);
    return out;
  }
};

}  // namespace tts_test
