// The cloud voice against a fake speech service on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "fw/base64.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "tts_fixture.hpp"
#include "testkit/threads.hpp"

namespace {

using fw::base64_encode;
using fw::Json;
using pelno::tts::tts_speak;
using speech_test::FakeSpeechServer;
using speech_test::HttpRequest;
using speech_test::HttpResponse;
using namespace std::chrono_literals;

// A speech application with a cloud key set. The key decides the route: one that is empty or only
// spaces leads to the system voice instead.
struct CloudApp : tts_test::SpeechApp {
  explicit CloudApp(const std::string& key = "sk-test") {
    configure([&](auto& c) { c.mimo_api_key = key; });
  }
};

TEST(CloudVoice, RequestHeadersBodyAndEventsInOrder) {
  CloudApp s;
  // The blanks around the style tag are deliberate: they must be gone from the spoken text but
  // still show in the log line, which quotes the setting as stored.
  s.configure([](auto& c) {
    c.voice = "冰糖";
    c.style_tag = " 开心 ";
    c.volume = 80;
  });
  // Without an answering page tts_speak would stay in its playback wait and end with a time-out
  // status.
  s.page_finishes_every_clip();
  testsupport::LogCapture logs;

  // The outer blanks and the line break are trimmed, while the blank between the two words is
  // kept.
  auto r = tts_speak(s.app(), "  你好 世界 \n");
  ASSERT_TRUE(r.ok()) << r.error();

  auto reqs = s.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/v1/chat/completions");
  EXPECT_EQ(q.header("api-key"), "sk-test");
  EXPECT_EQ(q.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  // An Expect header would let the client hold back the body until the service sends an interim
  // reply.
  EXPECT_FALSE(q.has_header("Expect"));
  // Compared as text, so the order of the keys is checked as well. The trimmed style tag stands in
  // parentheses directly before the trimmed text.
  EXPECT_EQ(q.body, R"({"model":"mimo-v2.5-tts","messages":[{"role":"user","content":"朗读"},)"
                    R"({"role":"assistant","content":"(开心)你好 世界"}],"audio":{"format":"wav","voice":"冰糖"}})");

  auto events = s.t.host().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "tts-status");
  EXPECT_EQ(events[0].payload, Json("正在合成语音..."));
  EXPECT_EQ(events[1].event, "tts-audio");
  EXPECT_EQ(events[1].payload.dump(), R"({"audio":"UklGRg==","format":"wav","volume":80})");
  EXPECT_EQ(events[2].event, "tts-status");
  EXPECT_EQ(events[2].payload, Json("播放中"));

  EXPECT_TRUE(logs.contains(fw::log::Level::Info, "desktop_lib::tts",
                            "[TTS] voice=冰糖, style_tag=' 开心 ', styled_text='(开心)你好 世界'"));
  // The page answered at once: the slot held the sender before tts-audio went out.
  EXPECT_TRUE(logs.contains(fw::log::Level::Info, "desktop_lib::tts", "TTS 播放完成"));
  // The key goes out in two headers, so every captured record is searched for it, not only the
  // speech ones.
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find("sk-test"), std::string::npos) << rec.message;
}

// The text carries a line break followed by something shaped like a log prefix. In the log both
// break characters must appear as visible escapes, which keeps the text within a single record.
TEST(CloudVoice, APhonesLineBreaksCannotForgeLogRecords) {
  CloudApp s;
  s.page_finishes_every_clip();
  testsupport::LogCapture logs;
  ASSERT_TRUE(tts_speak(s.app(), "标题\n[ERROR desktop_lib] 伪造\r。正文").ok());
  // Without this flag the test would pass if no record with the styled text had been written.
  bool seen = false;
  for (const auto& rec : logs.records()) {
    if (rec.message.find("styled_text=") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(rec.message.find_first_of("\r\n"), std::string::npos) << rec.message;
    EXPECT_NE(rec.message.find("标题\\x0a[ERROR desktop_lib] 伪造\\x0d。正文"), std::string::npos) << rec.message;
  }
  EXPECT_TRUE(seen);
}

// A page that reports the end of the clip inside the very emit of
// `tts-audio`: it finds the sender only when the slot was filled first.
class AnsweringHost final : public fw::Host {
 public:
  // Each lock sits in a scope of its own and is released before tts_finished is called, so that
  // call runs with neither the event list nor the slot locked. It happens on the emitting thread,
  // before emit returns to the speaker.
  void emit(const std::string& event, const Json& payload) override {
    {
      std::lock_guard lk(mu);
      events.emplace_back(event, payload);
    }
    if (event != "tts-audio") return;
    auto& slot = app.state<pelno::tts::DoneSlot>();
    {
      std::lock_guard lk(slot.mu);
      filled_at_audio = slot.sender.has_value();
    }
    pelno::tts::tts_finished(app);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  fw::AppHandle app;  // set once the application is built
  bool filled_at_audio = false;
};

TEST(CloudVoice, SlotIsFilledBeforeTheAudioGoesOut) {
  // The application under test is built by hand below because it needs AnsweringHost as its host;
  // its data goes into a subfolder of the borrowed one.
  testkit::TestApp t;  // lends its temporary folder
  FakeSpeechServer server;
  auto host = std::make_shared<AnsweringHost>();
  fw::AppParts parts;
  parts.host = host;
  parts.clock = std::make_shared<testkit::ManualClock>();
  parts.random = std::make_shared<testkit::SequenceRandom>();
  parts.env = std::make_shared<testkit::MapEnv>();
  parts.paths = fw::Paths::under(t.root() / "answering");
  parts.notifications = std::make_shared<testkit::RecordingNotifications>();
  fw::AppHandle app(std::make_shared<fw::AppCore>(std::move(parts)));
  // Must happen before the first tts-audio, since emit looks up the slot through this handle.
  host->app = app;
  struct Unlink {  // breaks the cycle host -> app -> host, also on a failed assertion
    std::shared_ptr<AnsweringHost> h;
    ~Unlink() { h->app = fw::AppHandle(); }
  } unlink{host};

  pelno::config::set_seal_key_store(app, pelno::config::SealKeyStore::KeyFile);
  auto cfg = pelno::config::load_config(app);
  cfg.mimo_api_key = "sk-test";
  ASSERT_TRUE(pelno::config::write_config(app, cfg).ok());
  auto& settings = pelno::tts::tts_settings(app);
  settings.set_base_url(server.base_url());
  settings.set_request_timeout(5s);
  settings.set_playback_wait(60s);  // only reached when the early report was lost
  testsupport::LogCapture logs;

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(tts_speak(app, "测试").ok());
  // The bound lies well between an immediate answer and the 60 s playback wait, so the elapsed
  // time tells a lost report from a received one even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(host->filled_at_audio);
  EXPECT_TRUE(logs.contains(fw::log::Level::Info, "desktop_lib::tts", "TTS 播放完成"));
  std::vector<std::string> names;
  for (auto& [name, payload] : host->events) names.push_back(name);
  // Three events and no fourth: a wait that ran out would have added a time-out status.
  EXPECT_EQ(names, (std::vector<std::string>{"tts-status", "tts-audio", "tts-status"}));
  EXPECT_EQ(host->events.back().second, Json("播放中"));
}

// One reply of the service and its outcome. An empty error_prefix marks a case that must succeed,
// and only then is audio compared.
struct ReplyCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string audio;           // expected tts-audio `audio`, when it succeeds
  std::string error_prefix{};  // expected error start, when it fails
};

TEST(CloudVoice, ContentTypeRulesAndExtractionPaths) {
  // The length is given because the bytes include a zero, at which a plain C string would end: 4 +
  // 4 + 4 = 12.
  const std::string wav("RIFF\x01\x00\xff\x7fWAVE", 12);
  // The "no" values are decoys that show which path wins: choices beats data, and both nested
  // audio paths beat b64. A value that is not text, such as the number 1, is passed over and the
  // search goes on. Under other content types a body that parses as JSON is searched the same way,
  // and anything else is taken as raw audio and encoded.
  const std::vector<ReplyCase> cases = {
      {"json charset, data", "application/json; charset=utf-8", R"({"data":"QUJD"})", "QUJD"},
      {"choices path", "application/json", R"({"choices":[{"message":{"audio":{"data":"Q0g="}}}],"data":"no"})",
       "Q0g="},
      {"data.audio.data", "application/json", R"({"data":{"audio":{"data":"REFE"}},"b64":"no"})", "REFE"},
      {"audio.data", "application/json", R"({"audio":{"data":"QUQ="},"data":7,"b64":"no"})", "QUQ="},
      {"b64", "application/json", R"({"b64":"QjY0"})", "QjY0"},
      {"empty choices fall through", "application/json", R"({"choices":[],"b64":"RkI="})", "RkI="},
      {"non-text paths skipped", "application/json", R"({"choices":[{"message":{"audio":{"data":1}}}],"b64":"U0s="})",
       "U0s="},
      {"json without audio", "application/json", R"({"other":1})", "", R"(无法从响应中提取音频数据: {"other":1})"},
      {"json unparsable", "application/json", "oops", "", "解析 JSON 失败: "},
      {"wav audio type", "audio/wav", wav, base64_encode(wav)},
      {"octet-stream", "application/octet-stream", wav, base64_encode(wav)},
      {"plain text holding json", "text/plain", R"({"b64":"VFA="})", "VFA="},
      {"plain text not json", "text/plain", "not json", base64_encode("not json")},
      {"capital JSON goes the third way", "APPLICATION/JSON", "not json", base64_encode("not json")},
      {"missing content type", "", R"({"audio":{"data":"Tk8="}})", "Tk8="},
      {"non-ASCII content type is ignored", "application/json; x=\xc3\xa9", "plain", base64_encode("plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudApp s;
    s.page_finishes_every_clip();
    // The handler refers to c, which outlives the server inside s.
    s.server.set_handler([&](const HttpRequest&) { return FakeSpeechServer::reply(c.content_type, c.body); });
    auto r = tts_speak(s.app(), "测试");
    auto audio = s.payloads("tts-audio");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(audio.size(), 1u);
      EXPECT_EQ(audio[0]["audio"], Json(c.audio));
    } else {
      ASSERT_FALSE(r.ok());
      // rfind from position 0 is a prefix test; the rest of a parse error is the parser's own
      // wording and is left open.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
      EXPECT_TRUE(audio.empty());
      // A failed reply stops after the first status: no playback status and no audio reach the
      // page.
      EXPECT_EQ(s.payloads("tts-status"), std::vector<Json>{Json("正在合成语音...")});
    }
  }
}

TEST(CloudVoice, ErrorStatusesUseTheStandardPhraseAndFollowNoRedirect) {
  struct Case {
    HttpResponse reply;
    std::string error;
  };
  // The target is a path on the same server, so a client that followed it would show up as a
  // second request.
  HttpResponse redirect = FakeSpeechServer::reply("text/plain", "", 302, "Found");
  redirect.headers.emplace_back("Location", "/elsewhere");
  // The service's own phrases, "Nope" and "Odd", must not appear: the text comes from the status
  // number, with a fixed wording for an unknown one such as 599. The redirect has an empty body,
  // so its message ends right after the colon and blank.
  const std::vector<Case> cases = {
      {FakeSpeechServer::reply("text/plain", "invalid api key", 401, "Nope"),
       "MiMo TTS 返回错误 (401 Unauthorized): invalid api key"},
      {FakeSpeechServer::reply("text/plain", "x", 599, "Odd"), "MiMo TTS 返回错误 (599 <unknown status code>): x"},
      {redirect, "MiMo TTS 返回错误 (302 Found): "},
  };
  for (const auto& c : cases) {
    CloudApp s;
    s.server.set_handler([&](const HttpRequest&) { return c.reply; });
    auto r = tts_speak(s.app(), "测试");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // One request rules out both a followed redirect and a retry.
    EXPECT_EQ(s.server.requests().size(), 1u);
    EXPECT_EQ(s.payloads("tts-status"), std::vector<Json>{Json("正在合成语音...")});
    EXPECT_TRUE(s.payloads("tts-audio").empty());
  }
}

TEST(CloudVoice, RefusedConnectionIsASendError) {
  CloudApp s;
  // No service listens on this port, so the connection itself fails and there is no status to
  // report.
  pelno::tts::tts_settings(s.app()).set_base_url("http://127.0.0.1:" +
                                                 std::to_string(speech_test::unused_loopback_port()));
  auto r = tts_speak(s.app(), "测试");
  ASSERT_FALSE(r.ok());
  const std::string prefix = "请求 MiMo TTS 失败: ";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  // Some detail must follow the prefix; its wording depends on the system and is not compared.
  EXPECT_GT(r.error().size(), prefix.size());
  EXPECT_EQ(s.payloads("tts-status"), std::vector<Json>{Json("正在合成语音...")});
}

TEST(CloudVoice, KeyWithControlCharactersIsNeverSent) {
  struct Case {
    std::string key;
    bool sent;
  };
  // Line breaks, 0x01 and 0x7f are refused, since a break inside a header value could start
  // another header. A tab and outer blanks are allowed and the request goes out.
  const std::vector<Case> cases = {
      {"sk\r\nX-Injected: 1", false},  {"sk\nx", false}, {std::string("sk\x01x"), false},
      {std::string("sk\x7fx"), false}, {"sk\tx", true},  {" sk-spaced ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CloudApp s(c.key);
    s.page_finishes_every_clip();
    auto r = tts_speak(s.app(), "测试");
    EXPECT_EQ(s.server.requests().size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      // A refused key is reported with the same prefix as a failed connection, though the server
      // saw no request.
      EXPECT_EQ(r.error().rfind("请求 MiMo TTS 失败: ", 0), 0u) << r.error();
    }
  }
}

// Blanks alone count as no key, unlike " sk-spaced ", which is still a key for the cloud. The text
// goes to the system voice as a single job.
TEST(CloudVoice, KeyOfOnlySpacesSelectsTheSystemVoice) {
  CloudApp s("   ");
  ASSERT_TRUE(tts_speak(s.app(), "测试").ok());
  EXPECT_TRUE(s.server.requests().empty());
  EXPECT_EQ(s.voice->jobs().size(), 1u);
}

TEST(CloudVoice, EmptyTextSpeaksNothing) {
  CloudApp s;
  // The ideographic space U+3000 is trimmed like the ASCII blanks, which leaves nothing to say.
  // Even the first status is left out.
  ASSERT_TRUE(tts_speak(s.app(), " \t\n\u3000").ok());
  EXPECT_TRUE(s.t.host().events().empty());
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(CloudVoice, PageThatNeverAnswersTimesOut) {
  CloudApp s;
  // No page answers in this test, so the short wait runs out; the call still succeeds, and the
  // time-out shows only as a status and a warning.
  pelno::tts::tts_settings(s.app()).set_playback_wait(150ms);
  testsupport::LogCapture logs;
  ASSERT_TRUE(tts_speak(s.app(), "测试").ok());
  EXPECT_EQ(s.payloads("tts-status"), (std::vector<Json>{Json("正在合成语音..."), Json("播放中"), Json("播放超时")}));
  bool warned = false;
  // The message is matched up to its opening parenthesis and by a later phrase, which leaves the
  // text between them open.
  for (const auto& rec : logs.records())
    warned |= rec.level == fw::log::Level::Warn && rec.target == "desktop_lib::tts" &&
              rec.message.find("TTS 播放等待超时（") == 0 && rec.message.find("强制释放锁") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Runs commands of the speech table and collects their answers in order.
struct Caller {
  fw::CommandTable table;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, fw::Result<Json>>> answers;

  Caller() { pelno::tts::register_commands(table); }

  void call(const fw::AppHandle& app, const std::string& tag, const std::string& name, const Json& args = Json()) {
    // The answer may arrive on another thread, hence the lock. The callback holds a plain pointer
    // to this Caller, which must therefore outlive the calls it made.
    table.invoke(app, name, args, [this, tag](fw::Result<Json> r) {
      std::lock_guard lk(mu);
      answers.emplace_back(tag, std::move(r));
      cv.notify_all();
    });
  }
  // Returns true once at least n answers are in, counted from the start and not from the last
  // wait, and false when the time runs out.
  bool wait_answers(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return answers.size() >= n; });
  }
  // Copies the tags under the lock, in the order the answers came in.
  std::vector<std::string> tags() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& a : answers) out.push_back(a.first);
    return out;
  }
};

TEST(SpeechCommands, TtsFinishedEndsTheWaitAtOnce) {
  CloudApp s;
  pelno::tts::tts_settings(s.app()).set_playback_wait(60s);
  Caller c;
  auto start = std::chrono::steady_clock::now();
  c.call(s.app(), "speak", "speak_text", Json{{"text", "你好"}});
  // The report may only be sent once the clip is out. Sent earlier it would find nobody waiting,
  // and the utterance would sit through its 60 s.
  ASSERT_TRUE(s.t.host().wait_for("tts-audio", testsupport::kGenerousWait));
  c.call(s.app(), "finished", "tts_finished");
  ASSERT_TRUE(c.wait_answers(2));
  // Far below the 60 s wait, so passing means the report ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (auto& [tag, r] : c.answers) {
    ASSERT_TRUE(r.ok()) << tag << ": " << r.error();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(s.payloads("tts-status").back(), Json("播放中"));
}

// A report without a waiting utterance is accepted but not remembered. Were it kept, the next
// utterance would end at once instead of timing out.
TEST(SpeechCommands, FinishedWithNobodyWaitingChangesNothing) {
  CloudApp s;
  pelno::tts::tts_settings(s.app()).set_playback_wait(150ms);
  Caller c;
  c.call(s.app(), "early", "tts_finished");
  ASSERT_TRUE(c.wait_answers(1));
  ASSERT_TRUE(c.answers[0].second.ok());
  EXPECT_TRUE(s.t.host().events().empty());
  // The early report does not end the next utterance's wait.
  ASSERT_TRUE(tts_speak(s.app(), "测试").ok());
  EXPECT_EQ(s.payloads("tts-status").back(), Json("播放超时"));
}

TEST(SpeechCommands, ArgumentsAndErrorsOfTheCommands) {
  CloudApp s;
  s.server.set_handler([](const HttpRequest&) { return FakeSpeechServer::reply("text/plain", "no", 401, "x"); });
  Caller c;
  // A missing text and a text of the wrong type must fail with the same prefix, which names the
  // argument and the command.
  c.call(s.app(), "missing", "speak_text", Json::object());
  c.call(s.app(), "wrong", "speak_text", Json{{"text", 5}});
  ASSERT_TRUE(c.wait_answers(2));
  for (auto& [tag, r] : c.answers) {
    ASSERT_FALSE(r.ok()) << tag;
    EXPECT_EQ(r.error().rfind("invalid args `text` for command `speak_text`: ", 0), 0u) << r.error();
  }
  // Called only after the first two answers are in, so its own answer is surely at index 2.
  c.call(s.app(), "test", "test_tts");
  ASSERT_TRUE(c.wait_answers(3));
  ASSERT_FALSE(c.answers[2].second.ok());
  EXPECT_EQ(c.answers[2].second.error(), "MiMo TTS 返回错误 (401 Unauthorized): no");
  // The first request holds the test sentence, which also shows that the two rejected calls never
  // reached the service.
  Json body = Json::parse(s.server.requests().at(0).body);
  EXPECT_EQ(body["messages"][1]["content"], Json(pelno::tts::kTestSentence));
}

TEST(SpeechCommands, UtterancesRunOneAtATimeInArrivalOrderWithoutBlockingOtherTasks) {
  CloudApp s;
  pelno::tts::tts_settings(s.app()).set_playback_wait(60s);
  auto& lock = s.app().state<pelno::tts::SpeechLock>();
  // A caller counts once it holds its ticket, so the next call is made only
  // after the one before has its place in the queue.
  auto wait_waiting = [&](size_t n) {
    // Waits for at least n and then demands exactly n, so a caller counted twice fails too. The
    // count includes the one speaking: with A speaking and B waiting it is 2.
    return testsupport::wait_until([&] { return lock.queued() >= n; }) && lock.queued() == n;
  };

  Caller c;
  const std::vector<std::string> order = {"A", "B", "C", "D"};
  c.call(s.app(), "A", "speak_text", Json{{"text", "A"}});
  // A must be speaking before the others are called, so that its place at the head is certain.
  ASSERT_TRUE(s.t.host().wait_for_count("tts-audio", 1, testsupport::kGenerousWait));
  for (size_t i = 1; i < order.size(); ++i) {
    c.call(s.app(), order[i], "speak_text", Json{{"text", order[i]}});
    ASSERT_TRUE(wait_waiting(i + 1));
  }

  // While one utterance waits for the page and three for their turn, other
  // tasks still run.
  std::promise<void> ran;
  // A blocked runtime would never run this task, and the bounded wait on the future would fail
  // instead of hanging.
  s.app().runtime().spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(testsupport::kGenerousWait), std::future_status::ready);
  // Only A has been sent to the service; the queued texts are not synthesised ahead of their turn.
  EXPECT_EQ(s.server.requests().size(), 1u);

  for (size_t i = 0; i < order.size(); ++i) {
    // Each round waits for clip i + 1 before reporting its end, then for its answer. A report sent
    // too early would be lost and leave that utterance waiting 60 s.
    ASSERT_TRUE(s.t.host().wait_for_count("tts-audio", i + 1, testsupport::kGenerousWait));
    pelno::tts::tts_finished(s.app());
    ASSERT_TRUE(c.wait_answers(i + 1));
  }
  EXPECT_EQ(c.tags(), order);
  std::vector<std::string> spoken;
  for (auto& q : s.server.requests()) spoken.push_back(Json::parse(q.body)["messages"][1]["content"]);
  // The request bodies show the order of speaking, the tags above the order of answering; both
  // must match the order of the calls.
  EXPECT_EQ(spoken, order);
}

using testkit::thread_count;

TEST(SpeechCommands, ABurstOfCallsIsSpokenInCallOrderWithoutAThreadPerWaitingCall) {
  tts_test::SpeechApp s;
  // The voice speaks only once the whole burst has been called.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> finished;
  // Blocks the first job until go is set, so the queue can be examined while full. The text is
  // recorded before the runner returns, and mu is released on return, so the answer callback can
  // take it and find the text there.
  auto voice = std::make_shared<speech_test::FakeVoiceRunner>([&](const pelno::tts::SpeechJob& job) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    finished.push_back(job.text);
    return fw::Result<pelno::tts::ProcessOutcome>(pelno::tts::ProcessOutcome{});
  });
  pelno::tts::tts_settings(s.app()).set_system_voice(voice);
  // An empty key sends the calls to the fake voice installed above.
  s.configure([](auto& c) { c.mimo_api_key = ""; });
  fw::CommandTable table;
  pelno::tts::register_commands(table);
  auto& lock = s.app().state<pelno::tts::SpeechLock>();

  constexpr int kCalls = 200;
  std::vector<int> answered;
  int answered_before_own_speech = 0;
  // Taken after the setup and before the burst, so the difference counts what the calls added.
  const int threads_before = thread_count();
  for (int i = 0; i < kCalls; ++i) {
    table.invoke(s.app(), "speak_text", Json{{"text", std::to_string(i)}}, [&, i](fw::Result<Json> r) {
      EXPECT_TRUE(r.ok() && r->is_null());
      std::lock_guard lk(mu);
      // Looks for the call's own text among the finished jobs; if it is absent, the answer came
      // before the speech ended.
      if (std::find(finished.begin(), finished.end(), std::to_string(i)) == finished.end())
        answered_before_own_speech++;
      answered.push_back(i);
      cv.notify_all();
    });
  }
  // Every call has its place at once: one speaks, the others wait in the
  // queue, not on threads of their own.
  EXPECT_EQ(lock.queued(), static_cast<size_t>(kCalls));
  ASSERT_TRUE(testsupport::wait_until([&] { return voice->jobs().size() == 1; }));
  // A little room for shared workers, but far below the 199 threads that one for each waiting call
  // would need.
  EXPECT_LE(thread_count() - threads_before, 10);

  {
    std::lock_guard lk(mu);
    // Set under the mutex the voice waits with, so the change cannot slip between its check of go
    // and its sleep.
    go = true;
  }
  cv.notify_all();
  {
    std::unique_lock lk(mu);
    // The condition variable serves both go and the answers, so each waiter checks its own
    // condition after a wake-up.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return answered.size() == static_cast<size_t>(kCalls); }))
        << answered.size() << " of " << kCalls << " answered";
  }
  std::vector<std::string> in_call_order(kCalls);
  for (int i = 0; i < kCalls; ++i) in_call_order[static_cast<size_t>(i)] = std::to_string(i);
  std::vector<std::string> spoken;
  for (const auto& job : voice->jobs()) spoken.push_back(job.text);
  // The jobs are listed as they were started, so this compares the order of speaking with the
  // order of the calls.
  EXPECT_EQ(spoken, in_call_order);
  EXPECT_EQ(answered_before_own_speech, 0);
  // Sorted because the order of the answers is not under test here. Against 0 to 199 a missing or
  // repeated answer would show as a difference.
  std::sort(answered.begin(), answered.end());
  std::vector<int> each(kCalls);
  std::iota(each.begin(), each.end(), 0);
  EXPECT_EQ(answered, each);
}

}  // namespace
