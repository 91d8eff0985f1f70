// The intake of an accepted message: event, toast and read-aloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/seal.hpp"
#include "testkit/test_app.hpp"
#include "notify/notify.hpp"
#include "support/fake_speech_server.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "testkit/threads.hpp"
#include "tts/speech.hpp"

namespace {

using fw::Json;
using pelno::notify::handle_incoming_message;
using namespace std::chrono_literals;

struct IntakeApp {
  testkit::TestApp t;
  std::shared_ptr<speech_test::FakeVoiceRunner> voice = std::make_shared<speech_test::FakeVoiceRunner>();

  explicit IntakeApp(bool auto_play, const std::string& key = "") {
    pelno::config::set_seal_key_store(app(), pelno::config::SealKeyStore::KeyFile);
    pelno::tts::tts_settings(app()).set_system_voice(voice);
    auto cfg = pelno::config::load_config(app());
    cfg.auto_play = auto_play;
    cfg.mimo_api_key = key;
    EXPECT_TRUE(pelno::config::write_config(app(), cfg).ok());
  }
  ~IntakeApp() { speech_test::wait_for_tasks_to_let_go(t); }

  fw::AppHandle app() const { return t.handle(); }
  ::testing::AssertionResult wait_toasts(size_t n) {
    return testsupport::wait_until([&] { return t.toasts().toasts().size() >= n; },
                                   [&] { return std::to_string(t.toasts().toasts().size()) + " toasts"; });
  }
};

TEST(Intake, PayloadDefaultsKeyOrderAndToast) {
  struct Case {
    std::string id, title, message, package;
    int64_t time;
    std::string payload;  // as the page receives it; {ms} and {s}: the clock's reading
    bool before_epoch = false;
  };
  const std::vector<Case> cases = {
      {"m-1", "标题", "正文", "com.chat", 1234,
       R"({"id":"m-1","title":"标题","message":"正文","time":1234,"package":"com.chat"})"},
      {"", "", "", "", 0, R"({"id":"{ms}","title":"新消息","message":"","time":{s},"package":""})"},
      {"  ", " ", "x", "p", -5, R"({"id":"  ","title":" ","message":"x","time":{s},"package":"p"})"},
      {"i", "t", "m", "", 1, R"({"id":"i","title":"t","message":"m","time":1,"package":""})"},
      {"", "t", "m", "", 0, R"({"id":"0","title":"t","message":"m","time":0,"package":""})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    IntakeApp s(false);
    if (c.before_epoch) s.t.clock().advance(std::chrono::milliseconds(-s.t.clock().unix_millis() - 86400000));
    int64_t before = s.t.clock().unix_millis();
    handle_incoming_message(s.app(), c.id, c.title, c.message, c.package, c.time);
    auto events = s.t.host().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "new-message");
    std::string expected = c.payload;
    if (auto at = expected.find("{ms}"); at != std::string::npos) {
      // The stamp is taken once, between the readings before and after.
      int64_t ms = std::stoll(events[0].payload["id"].get<std::string>());
      EXPECT_GE(ms, before);
      EXPECT_LE(ms, s.t.clock().unix_millis());
      expected.replace(at, 4, std::to_string(ms));
      expected.replace(expected.find("{s}"), 3, std::to_string(ms / 1000));
    } else if (auto at_s = expected.find("{s}"); at_s != std::string::npos) {
      int64_t secs = events[0].payload["time"].get<int64_t>();
      EXPECT_GE(secs, before / 1000);
      EXPECT_LE(secs, s.t.clock().unix_millis() / 1000);
      expected.replace(at_s, 3, std::to_string(secs));
    }
    EXPECT_EQ(events[0].payload.dump(), expected);
    ASSERT_TRUE(s.wait_toasts(1));
    auto toast = s.t.toasts().toasts().at(0);
    EXPECT_EQ(toast.title, events[0].payload["title"].get<std::string>());
    EXPECT_EQ(toast.body, c.message);
  }
}

TEST(Intake, AutoPlaySpeaksTitleFullStopMessage) {
  struct Case {
    std::string title, message, spoken;
  };
  for (const auto& c :
       std::vector<Case>{{"张三", "你好", "张三。你好"}, {"", "", "新消息。"}, {"", "有人评论", "新消息。有人评论"}}) {
    IntakeApp s(true);
    handle_incoming_message(s.app(), "id", c.title, c.message, "pkg", 0);
    ASSERT_TRUE(
        s.t.host().wait_for("tts-status", testsupport::kGenerousWait, [](const Json& p) { return p == Json(""); }));
    ASSERT_EQ(s.voice->jobs().size(), 1u);
    EXPECT_EQ(s.voice->jobs()[0].text, c.spoken);
  }
}

TEST(Intake, WithoutAutoPlayNothingIsSpoken) {
  IntakeApp s(false);
  handle_incoming_message(s.app(), "id", "标题", "正文", "pkg", 0);
  ASSERT_TRUE(s.wait_toasts(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.voice->jobs().empty());
  EXPECT_EQ(s.t.host().events().size(), 1u);
}

TEST(Intake, FailedUtteranceIsReportedAsTtsError) {
  IntakeApp s(true, "sk-test");
  pelno::tts::tts_settings(s.app()).set_base_url("http://127.0.0.1:" +
                                                 std::to_string(speech_test::unused_loopback_port()));
  testsupport::LogCapture logs;
  s.t.toasts().fail_with("no daemon");
  handle_incoming_message(s.app(), "id", "标题", "正文", "pkg", 0);
  auto ev = s.t.host().wait_for("tts-error", testsupport::kGenerousWait);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->payload.is_string());
  std::string error = ev->payload.get<std::string>();
  EXPECT_EQ(error.rfind("请求 MiMo TTS 失败: ", 0), 0u) << error;
  EXPECT_TRUE(logs.contains(fw::log::Level::Error, "desktop_lib::notify", "TTS 播报失败: " + error));
  EXPECT_EQ(s.t.host().events_named("new-message").size(), 1u);
}

TEST(Intake, ASystemVoiceWithoutSoundDeviceIsLoggedOnceInOneLine) {
  testsupport::LogCapture logs;
  IntakeApp s(true);
  s.voice = std::make_shared<speech_test::FakeVoiceRunner>([](const pelno::tts::SpeechJob&) {
    return fw::Result<pelno::tts::ProcessOutcome>(pelno::tts::ProcessOutcome{1, "", speech_test::kNoSoundDeviceStderr});
  });
  pelno::tts::tts_settings(s.app()).set_system_voice(s.voice);
  handle_incoming_message(s.app(), "id", "标题", "正文", "pkg", 0);
  auto ev = s.t.host().wait_for("tts-error", testsupport::kGenerousWait);
  ASSERT_TRUE(ev);
  const std::string error = "系统语音合成失败: sox: Sorry, there is no default audio device configured";
  EXPECT_EQ(ev->payload, Json(error));
  std::vector<std::string> failures;
  for (const auto& r : logs.records())
    if (r.level == fw::log::Level::Error) failures.push_back(r.target + " " + r.message);
  EXPECT_EQ(failures, std::vector<std::string>{"desktop_lib::notify TTS 播报失败: " + error});
}

using testkit::thread_count;

// A backlog of messages to read aloud waits in the speech lock, not on
// threads: the count stays flat however long the queue, and the backlog is
// read in arrival order, one utterance at a time.
TEST(Intake, ReadAloudBacklogHoldsNoThreadPerMessageAndKeepsItsOrder) {
  constexpr int kMessages = 5000;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto voice = std::make_shared<speech_test::FakeVoiceRunner>([&, gate](const pelno::tts::SpeechJob&) {
    if (running.fetch_add(1) != 0) overlapped = true;
    gate.wait();  // the first utterance holds the turn until the backlog is queued
    running.fetch_sub(1);
    return fw::Result<pelno::tts::ProcessOutcome>(pelno::tts::ProcessOutcome{});
  });
  IntakeApp s(true);
  pelno::tts::tts_settings(s.app()).set_system_voice(voice);
  auto& lock = s.app().state<pelno::tts::SpeechLock>();

  int most = 0;
  for (int i = 0; i < kMessages; ++i) {
    handle_incoming_message(s.app(), std::to_string(i), "t", std::to_string(i), "pkg", 0);
    if (i % 250 == 0) most = std::max(most, thread_count());
  }
  EXPECT_EQ(lock.queued(), static_cast<size_t>(kMessages));
  most = std::max(most, thread_count());
  EXPECT_LT(most, 64);

  open_gate.set_value();
  EXPECT_TRUE(testsupport::wait_until([&] { return voice->jobs().size() >= static_cast<size_t>(kMessages); },
                                      [&] { return std::to_string(voice->jobs().size()) + " jobs"; }, 60s));
  auto jobs = voice->jobs();
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(jobs[i].text, "t。" + std::to_string(i)) << i;
  EXPECT_FALSE(overlapped.load());
}

size_t count_of(const testsupport::LogCapture& logs, std::string_view prefix) {
  size_t n = 0;
  for (const auto& r : logs.records()) n += r.message.rfind(prefix, 0) == 0;
  return n;
}

// A message taken in while a ToastStartLater lives on the thread queues its
// toast at once but starts the task that shows it only when the outermost
// one ends: then every toast queued meanwhile is shown, in order, by one
// task.
TEST(Intake, ToastStartWaitsForTheEndOfToastStartLater) {
  IntakeApp s(false);
  s.t.toasts().hold(true);
  {
    pelno::notify::ToastStartLater outer;
    {
      pelno::notify::ToastStartLater inner;
      handle_incoming_message(s.app(), "1", "t", "1", "pkg", 0);
      handle_incoming_message(s.app(), "2", "t", "2", "pkg", 0);
    }
    handle_incoming_message(s.app(), "3", "t", "3", "pkg", 0);
    EXPECT_EQ(s.t.host().events_named("new-message").size(), 3u);
    // No task is out: none shows a toast, however long one waits.
    EXPECT_FALSE(s.t.toasts().wait_for_waiting(1, 50ms));
  }
  ASSERT_TRUE(s.t.toasts().wait_for_waiting(1, testsupport::kGenerousWait));
  s.t.toasts().hold(false);
  ASSERT_TRUE(s.wait_toasts(3));
  auto toasts = s.t.toasts().toasts();
  ASSERT_EQ(toasts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(toasts[i].body, std::to_string(i + 1));
  // Without one the task starts at once again.
  handle_incoming_message(s.app(), "4", "t", "4", "pkg", 0);
  ASSERT_TRUE(s.wait_toasts(4));
}

// A notification service that never answers holds one task: the intake
// goes on, the threads stay flat, and once the service answers the toasts
// that waited are shown, the oldest having given way to a full queue.
TEST(Intake, ToastsWaitInABoundedQueueForOneTask) {
  testsupport::LogCapture logs;
  IntakeApp s(false);
  s.app().state<pelno::notify::ToastSettings>().queue_capacity = 8;
  s.t.toasts().hold(true);
  handle_incoming_message(s.app(), "first", "t", "0", "pkg", 0);
  ASSERT_TRUE(s.t.toasts().wait_for_waiting(1, testsupport::kGenerousWait));
  const int before = thread_count();
  constexpr int kMessages = 500;
  for (int i = 1; i < kMessages; ++i)
    handle_incoming_message(s.app(), std::to_string(i), "t", std::to_string(i), "pkg", 0);
  EXPECT_EQ(s.t.host().events_named("new-message").size(), static_cast<size_t>(kMessages));
  EXPECT_LE(thread_count(), before + 2);

  s.t.toasts().hold(false);
  ASSERT_TRUE(s.wait_toasts(9)) << s.t.toasts().toasts().size();
  ASSERT_TRUE(testsupport::wait_until([&] { return count_of(logs, "系统通知积压") > 0; }));
  auto toasts = s.t.toasts().toasts();
  ASSERT_EQ(toasts.size(), 9u);
  EXPECT_EQ(toasts[0].body, "0");
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(toasts[k].body, std::to_string(kMessages - 9 + k));
  EXPECT_EQ(s.t.toasts().max_in_show(), 1u);
  EXPECT_EQ(count_of(logs, "系统通知积压"), 1u);
  EXPECT_TRUE(logs.contains(fw::log::Level::Warn, pelno::notify::kLogTarget,
                            fmt::format("系统通知积压，{} 条较早的通知未显示", kMessages - 9)));
}

// Without a notification service every toast fails: that is said once,
// and again only after toasts were shown in between. Each toast carries its
// own fate (its body), so the outage does not depend on how far the toast
// task has got when the test queues the next one.
TEST(Intake, AToastThatCannotBeShownIsLoggedOncePerOutage) {
  testsupport::LogCapture logs;
  IntakeApp s(false);
  s.t.toasts().fail_body("unreachable", "Failed to connect to proxy");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 50; ++i) handle_incoming_message(s.app(), "", "t", "unreachable", "pkg", 0);
    // The queue keeps its order: once this one is shown, all before it ran.
    handle_incoming_message(s.app(), "", "t", "shown", "pkg", 0);
    ASSERT_TRUE(s.wait_toasts(static_cast<size_t>(round)));
    EXPECT_EQ(count_of(logs, "无法显示系统通知: Failed to connect to proxy"), static_cast<size_t>(round));
  }
}

}  // namespace
