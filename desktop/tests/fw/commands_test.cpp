/*
 * Checks how command arguments are read from JSON and how the command table runs commands and
 * delivers their answers. The first tests pin the error texts, from the bare reader up to the full
 * message naming argument and command. The others register small handlers, invoke them and collect
 * the answers in Answer. Sync commands answer on the calling thread, task commands from another
 * thread, and deferred ones whenever their Reply is called.
 */
#include "fw/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/test_app.hpp"
#include "support/wait.hpp"

namespace {

using fw::Json;
using namespace std::chrono_literals;

// The reader's message for `json` read as T, or "ok" when it reads.
template <class T>
std::string reason(const char* json) {
  // T picks the reader, while the signature stays the same for every T, so the instantiations fit
  // into one table.
  auto r = fw::read_json<T>(Json::parse(json));
  return r ? "ok" : r.error();
}

struct ReaderCase {
  std::function<std::string(const char*)> read;
  const char* json;
  std::string expected;
};

TEST(ArgReader, MessagesOfTheJsonReader) {
  // A value of the wrong kind is an "invalid type", an integer out of range an "invalid value". A
  // float is refused for an integer even when whole, as 18766.0 is, but an integer is fine for a
  // double. An optional takes null and otherwise complains in the words of its inner type.
  const std::vector<ReaderCase> cases = {
      {reason<bool>, "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {reason<bool>, "1", "invalid type: integer `1`, expected a boolean"},
      {reason<bool>, "null", "invalid type: null, expected a boolean"},
      {reason<bool>, "false", "ok"},
      {reason<std::string>, "null", "invalid type: null, expected a string"},
      {reason<std::string>, "5", "invalid type: integer `5`, expected a string"},
      {reason<std::string>, "true", "invalid type: boolean `true`, expected a string"},
      {reason<std::string>, "{\"a\":1}", "invalid type: map, expected a string"},
      {reason<std::string>, "[1]", "invalid type: sequence, expected a string"},
      {reason<uint16_t>, "70000", "invalid value: integer `70000`, expected u16"},
      {reason<uint16_t>, "65535", "ok"},
      {reason<uint16_t>, "1.5", "invalid type: floating point `1.5`, expected u16"},
      {reason<uint16_t>, "18766.0", "invalid type: floating point `18766.0`, expected u16"},
      {reason<uint16_t>, "\"18766\"", "invalid type: string \"18766\", expected u16"},
      {reason<uint16_t>, "-1", "invalid value: integer `-1`, expected u16"},
      {reason<uint8_t>, "-1", "invalid value: integer `-1`, expected u8"},
      {reason<uint8_t>, "300", "invalid value: integer `300`, expected u8"},
      {reason<uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {reason<uint64_t>, "-5", "invalid value: integer `-5`, expected u64"},
      {reason<uint64_t>, "18446744073709551615", "ok"},
      {reason<int64_t>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {reason<int64_t>, "-9223372036854775808", "ok"},
      {reason<int64_t>, "[]", "invalid type: sequence, expected i64"},
      {reason<double>, "3", "ok"},
      {reason<double>, "\"x\"", "invalid type: string \"x\", expected f64"},
      {reason<std::optional<std::string>>, "null", "ok"},
      {reason<std::optional<std::string>>, "5", "invalid type: integer `5`, expected a string"},
      {reason<Json>, "[1, {\"a\": null}]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

TEST(ArgReader, HowUnexpectedValuesAreNamed) {
  // Floats stay in plain notation up to 1e15 and switch to an exponent at 1e16; on the small side
  // 0.00012 is plain and 1.5e-7 is not. A float without a fraction keeps ".0", so it cannot be
  // mistaken for an integer. In strings, quotes, backslashes and control characters are escaped,
  // other text is left as it is.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::parse("1e20"), "floating point `1e20`"},
      {Json::parse("1.5e-7"), "floating point `1.5e-7`"},
      {Json::parse("0.00012"), "floating point `0.00012`"},
      {Json::parse("-0.0"), "floating point `-0.0`"},
      {Json::parse("123456789.25"), "floating point `123456789.25`"},
      {Json::parse("1e16"), "floating point `1e16`"},
      {Json::parse("1e15"), "floating point `1000000000000000.0`"},
      {Json("say \"hi\"\\\n\t\x01"), "string \"say \\\"hi\\\"\\\\\\n\\t\\u{1}\""},
      {Json("\xE4\xB8\xAD'"), "string \"\xE4\xB8\xAD'\""},
      {Json(-3), "integer `-3`"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(fw::describe_unexpected(v), text) << v.dump();
}

TEST(ArgReader, ArgumentErrors) {
  // "accept" has the wrong type, "targetIp" is null and "port" is one that u16 cannot hold.
  Json args = {{"accept", "true"}, {"path", "/tmp/x"}, {"targetIp", nullptr}, {"port", 70000}};
  auto missing = fw::arg<std::string>(args, "open_file", "file");
  ASSERT_FALSE(missing);
  // An absent key has a text of its own after the common prefix, which names the argument and the
  // command.
  EXPECT_EQ(missing.error(),
            "invalid args `file` for command `open_file`: command open_file missing required key file");

  auto wrong = fw::arg<bool>(args, "respond_receive_request", "accept");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `accept` for command `respond_receive_request`: invalid type: string \"true\", expected a "
            "boolean");

  auto range = fw::arg<uint16_t>(args, "save", "port");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), "invalid args `port` for command `save`: invalid value: integer `70000`, expected u16");

  EXPECT_EQ(*fw::arg<std::string>(args, "open_file", "path"), "/tmp/x");
  // An optional argument may be null or absent.
  EXPECT_FALSE(fw::arg<std::optional<std::string>>(args, "send_file", "targetIp")->has_value());
  EXPECT_FALSE(fw::arg<std::optional<std::string>>(Json::object(), "send_file", "targetIp")->has_value());
  // Being optional excuses null and absence, not a wrong type.
  auto bad_opt = fw::arg<std::optional<std::string>>(Json{{"targetIp", 5}}, "send_file", "targetIp");
  ASSERT_FALSE(bad_opt);
  EXPECT_EQ(bad_opt.error(),
            "invalid args `targetIp` for command `send_file`: invalid type: integer `5`, expected a string");
  // Arguments that are not an object have no keys.
  EXPECT_FALSE(fw::arg<std::string>(Json::array(), "open_file", "path"));

  // Fails whatever it is given, so the text after the prefix below can only come from this reader.
  std::function<fw::Result<int>(const Json&)> reader = [](const Json&) -> fw::Result<int> {
    return fw::err("missing field `voice`");
  };
  auto own = fw::arg_with<int>(Json{{"cfg", Json::object()}}, "save_config", "cfg", reader);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "invalid args `cfg` for command `save_config`: missing field `voice`");
}

// Collects the single answer of one call.
struct Answer {
  // Guards got and thread, which are written on whichever thread delivers the answer.
  std::mutex mu;
  std::condition_variable cv;
  // A list rather than one slot, so that a second answer would be seen as a size of 2.
  std::vector<fw::Result<Json>> got;
  std::thread::id thread;

  // The callback holds a pointer to this Answer, which must therefore stay in place until the
  // answer has come.
  std::function<void(fw::Result<Json>)> fn() {
    return [this](fw::Result<Json> r) {
      std::lock_guard lk(mu);
      got.push_back(std::move(r));
      thread = std::this_thread::get_id();
      // Notified with the lock still held: a waiter cannot return, and perhaps destroy this
      // object, before the call is done.
      cv.notify_all();
    };
  }
  // Gives false on timeout. An answer that came before the wait began counts as well, since the
  // predicate is checked first.
  bool wait(std::chrono::milliseconds t) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return !got.empty(); });
  }
};

// The handlers keep a reference to runs and the gate pointer, so both must outlive the calls made
// through the table.
fw::CommandTable sample_table(std::atomic<int>& runs, fw::FifoMutex* gate = nullptr) {
  fw::CommandTable table;
  table.add("echo", fw::CommandKind::Sync, [&runs](const fw::AppHandle&, const Json& args) -> fw::Result<Json> {
    // Counted before the argument is read, so a call with a missing "text" counts too.
    runs++;
    auto text = fw::arg<std::string>(args, "echo", "text");
    if (!text) return fw::err(text.error());
    return Json(*text);
  });
  table.add("fail", fw::CommandKind::Sync,
            [](const fw::AppHandle&, const Json&) -> fw::Result<Json> { return fw::err("取消失败: 找不到传输"); });
  table.add("boom", fw::CommandKind::Sync,
            [](const fw::AppHandle&, const Json&) -> fw::Result<Json> { throw std::runtime_error("exploded"); });
  table.add("slow", fw::CommandKind::Task, [&runs, gate](const fw::AppHandle&, const Json&) -> fw::Result<Json> {
    // Taking and releasing the lock just waits until the test opens the gate. The count goes up
    // after that, so zero means the body has not got past it.
    if (gate) {
      gate->lock();
      gate->unlock();
    }
    runs++;
    return Json(7);
  });
  // An int carries no message, unlike the exception in "boom", so the answer has to be a general
  // text.
  table.add("task_boom", fw::CommandKind::Task,
            [](const fw::AppHandle&, const Json&) -> fw::Result<Json> { throw 42; });
  return table;
}

TEST(CommandTable, SyncCommandsAnswerBeforeInvokeReturns) {
  testkit::TestApp app;
  std::atomic<int> runs{0};
  auto table = sample_table(runs);
  // Names come back in alphabetical order, not in the order they were added.
  EXPECT_EQ(table.names(), (std::vector<std::string>{"boom", "echo", "fail", "slow", "task_boom"}));

  struct Case {
    std::string name;
    Json args;
    bool ok;
    std::string text;  // the answer's JSON dump, or the error text
  };
  // Unknown arguments such as "extra" are ignored. Command names must match exactly: another
  // letter case or a trailing space makes a different name.
  const std::vector<Case> cases = {
      {"echo", {{"text", "hi"}, {"extra", 1}}, true, "\"hi\""},
      {"echo", Json::object(), false, "invalid args `text` for command `echo`: command echo missing required key text"},
      {"fail", Json::object(), false, "取消失败: 找不到传输"},
      {"boom", Json::object(), false, "exploded"},
      {"Echo", Json::object(), false, "Command Echo not found"},
      {"echo ", Json::object(), false, "Command echo  not found"},
  };
  for (const auto& c : cases) {
    Answer a;
    table.invoke(app.handle(), c.name, c.args, a.fn());
    // No waiting and no lock: the answer must already be here, given on this thread.
    ASSERT_EQ(a.got.size(), 1u) << c.name;
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    EXPECT_EQ(a.got[0].ok(), c.ok) << c.name;
    EXPECT_EQ(a.got[0].ok() ? a.got[0]->dump() : a.got[0].error(), c.text) << c.name;
  }
  EXPECT_EQ(runs.load(), 2);  // the unknown names ran nothing
}

TEST(CommandTable, TaskCommandsAnswerFromTheRuntime) {
  testkit::TestApp app;
  std::atomic<int> runs{0};
  fw::FifoMutex gate;
  gate.lock();  // holds the task until the dispatcher has returned
  auto table = sample_table(runs, &gate);

  Answer slow;
  table.invoke(app.handle(), "slow", Json::object(), slow.fn());
  // Holds however fast the runtime is, because the body is stuck at the gate.
  EXPECT_TRUE(slow.got.empty());
  EXPECT_EQ(runs.load(), 0);
  gate.unlock();
  // Waiting goes through the lock, so the answer written on the other thread can be read
  // afterwards.
  ASSERT_TRUE(slow.wait(testsupport::kGenerousWait));
  ASSERT_EQ(slow.got.size(), 1u);
  EXPECT_EQ(*slow.got[0], Json(7));
  EXPECT_NE(slow.thread, std::this_thread::get_id());

  Answer boom;
  table.invoke(app.handle(), "task_boom", Json::object(), boom.fn());
  // An exception inside a task must still produce an answer, or the caller would wait forever.
  ASSERT_TRUE(boom.wait(testsupport::kGenerousWait));
  ASSERT_FALSE(boom.got[0].ok());
  EXPECT_EQ(boom.got[0].error(), "unknown error");
}

TEST(CommandTable, DeferredCommandsStartInCallOrderAndAnswerOnceWhenTheirWorkEnds) {
  testkit::TestApp app;
  fw::CommandTable table;
  // The handler only stores its Reply, so the call stays open after the body has returned; each
  // test answer is then given by hand.
  std::vector<int> started;
  std::vector<fw::Reply> held;
  table.add_deferred("later", [&](const fw::AppHandle&, const Json& args, fw::Reply reply) {
    started.push_back(args.at("n").get<int>());
    held.push_back(std::move(reply));
  });
  table.add_deferred("replies_then_throws", [](const fw::AppHandle&, const Json&, fw::Reply reply) {
    reply(Json("first"));
    throw std::runtime_error("after the answer");
  });
  table.add_deferred("throws", [](const fw::AppHandle&, const Json&, fw::Reply) { throw std::runtime_error("boom"); });

  // Made at full size at once: an Answer holds a mutex and cannot be moved, and the callbacks
  // point into the vector.
  std::vector<Answer> answers(3);
  for (int n = 0; n < 3; ++n) table.invoke(app.handle(), "later", Json{{"n", n}}, answers[static_cast<size_t>(n)].fn());
  // Each body ran on the dispatching thread before its invoke returned.
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  for (auto& a : answers) EXPECT_TRUE(a.got.empty());
  // The work ends elsewhere, in any order; a second reply is dropped.
  std::thread([&] {
    held[2](Json(2));
    held[0](Json(0));
    held[0](Json(99));
  }).join();
  // Answering calls 2 and 0 leaves call 1 open until its own reply is used.
  EXPECT_TRUE(answers[1].got.empty());
  held[1](fw::err("失败"));
  for (int n = 0; n < 3; ++n) ASSERT_EQ(answers[static_cast<size_t>(n)].got.size(), 1u) << n;
  EXPECT_EQ(*answers[0].got[0], Json(0));
  EXPECT_EQ(answers[1].got[0].error(), "失败");
  EXPECT_EQ(*answers[2].got[0], Json(2));
  // The callback runs on the thread that used the reply, not on the one that invoked the command.
  EXPECT_NE(answers[2].thread, std::this_thread::get_id());

  Answer first, boom;
  table.invoke(app.handle(), "replies_then_throws", Json::object(), first.fn());
  // An exception becomes the answer only if none was given: "throws" answers "boom", while
  // "replies_then_throws" keeps "first".
  table.invoke(app.handle(), "throws", Json::object(), boom.fn());
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_EQ(*first.got[0], Json("first"));
  ASSERT_EQ(boom.got.size(), 1u);
  EXPECT_EQ(boom.got[0].error(), "boom");
}

}  // namespace
