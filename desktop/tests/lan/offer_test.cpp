// File offers over loopback: automatic, by the user, refused, unanswered.
#include "lan/offers.hpp"

#include "fw/commands.hpp"
#include "shell/commands.hpp"
#include "lan/transfer_harness.hpp"
#include "support/wait.hpp"

namespace {

using namespace xfer_test;
using pelno::lan::read_file_offer;

// Builds the whole request as text. The code goes into the header unchanged, which lets a test
// send control characters, and the length is the body's size in bytes.
std::string offer(const std::string& body, const std::string& code = kCode) {
  return "POST /request-upload HTTP/1.1\r\nHost: x\r\nX-Pair-Code: " + code +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The automatic reply carries "auto":true, which tells it apart from an acceptance by the user.
const std::string kAutoReply = reply_json(200, "OK", R"({"ok":true,"auto":true})");
const std::string kAcceptReply = reply_json(200, "OK", R"({"ok":true})");
const std::string kRejectReply = reply_json(403, "Forbidden", R"({"ok":false,"error":"rejected"})");

class OfferTest : public ServiceFixture {
 protected:
  // Sends an offer in the background; the reply lands in `reply`.
  std::thread start_offer(const std::string& body, std::string& reply) {
    // The body is copied into the thread, but `reply` is held by reference: it must outlive the
    // thread and may be read only after join().
    return std::thread([this, body, &reply] { reply = exchange(offer(body)); });
  }
  fw::Result<fw::Json> answer(const fw::Json& args) {
    auto table = pelno::shell::build_command_table();
    std::optional<fw::Result<fw::Json>> out;
    // The result is taken right after invoke() returns, so this helper suits only commands that
    // call back before that.
    table.invoke(app(), "respond_receive_request", args, [&](fw::Result<fw::Json> r) { out.emplace(std::move(r)); });
    return *out;
  }
  fw::Json wait_request_event() {
    auto e = t.host->wait_for("file-receive-request", testsupport::kGenerousWait);
    EXPECT_TRUE(e.has_value());
    // After a time-out the failure is recorded and null JSON is returned, so the caller can go on
    // and still join its thread.
    return e ? e->payload : fw::Json();
  }
};

TEST_F(OfferTest, AutoAcceptAnswersAtOnceWithoutEvent) {
  // No one answers here: the exchange comes back by itself because the fixture's configuration
  // accepts files automatically.
  EXPECT_EQ(exchange(offer(R"({"filename":"a.txt","size":5})")), kAutoReply);
  EXPECT_TRUE(log.has_prefix("自动接受（auto_accept_files=true）: a.txt (5 bytes) 来自 127.0.0.1"));
  EXPECT_TRUE(events("file-receive-request").empty());
}

TEST_F(OfferTest, UserAcceptsOrRefuses) {
  edit_config([](auto& c) { c.auto_accept_files = false; });
  for (bool accept : {true, false}) {
    // Clears the first round's event, so the second round does not pick up the id of an offer
    // already answered.
    t.host->clear();
    std::string reply;
    // Sent from another thread because the exchange does not end until the offer is answered, and
    // this thread gives that answer.
    auto th = start_offer(R"({"filename":"照片.jpg","size":1234})", reply);
    fw::Json req = wait_request_event();
    EXPECT_EQ(req["filename"], "照片.jpg");
    EXPECT_EQ(req["size"], 1234);
    EXPECT_EQ(req["source_ip"], "127.0.0.1");
    // rfind() with position 0 looks only at the start, so this checks the prefix of the id.
    EXPECT_EQ(req["id"].get<std::string>().rfind("recv-", 0), 0u);
    auto r = answer({{"id", req["id"]}, {"accept", accept}});
    ASSERT_TRUE(r.ok());
    // The command returns null for a refusal as well; the decision shows only in the phone's
    // reply.
    EXPECT_TRUE(r->is_null());
    th.join();
    EXPECT_EQ(reply, accept ? kAcceptReply : kRejectReply);
    // A second answer to the same offer finds nothing.
    auto again = answer({{"id", req["id"]}, {"accept", true}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "接收请求已过期或不存在");
  }
}

TEST_F(OfferTest, UnansweredOfferIsRejectedAndLateAnswerExpired) {
  edit_config([](auto& c) { c.auto_accept_files = false; });
  // Shortened before the offer is sent, so the test does not sit through the normal waiting time.
  app().state<pelno::lan::OfferSettings>().answer_wait = 150ms;
  std::string reply;
  // An empty body is still an offer: the event then carries the fallback name and size 0.
  auto th = start_offer("", reply);
  fw::Json req = wait_request_event();
  EXPECT_EQ(req["filename"], "未知文件");
  EXPECT_EQ(req["size"], 0);
  // Nobody answers, so the join lasts until the waiting time is over. The reply is the same as for
  // a refusal by the user, and the entry must be gone from the pending table by then.
  th.join();
  EXPECT_EQ(reply, kRejectReply);
  EXPECT_EQ(pelno::lan::pending_receive_request_count(app()), 0u);
  auto late = answer({{"id", req["id"]}, {"accept", true}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "接收请求已过期或不存在");
}

TEST_F(OfferTest, WrongCodeIsEmpty403BeforeAnyEventAndOversizeIs400) {
  edit_config([](auto& c) { c.auto_accept_files = false; });
  // With automatic acceptance off, a valid offer would wait for the user. This exchange returns at
  // once because the code is checked first.
  EXPECT_EQ(exchange(offer(R"({"filename":"a"})", "000000")), reply_empty(403, "Forbidden"));
  EXPECT_TRUE(log.has_prefix("接收确认配对码不匹配"));
  // The configured code must not appear in the log, not even in the line about a mismatch.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(kCode), std::string::npos) << l;
  EXPECT_TRUE(events("file-receive-request").empty());
  // A declared body above 1,000,000 bytes is refused without reading it.
  std::string big =
      "POST /request-upload HTTP/1.1\r\nX-Pair-Code: " + std::string(kCode) + "\r\nContent-Length: 1000001\r\n\r\n{}";
  EXPECT_EQ(exchange(big), reply_empty(400, "Bad Request"));
}

TEST_F(OfferTest, PhoneTextsStayOnOneLogLine) {
  // The \n in the raw string is a JSON escape, so the decoded file name holds a real line break.
  // The log must show it as the four characters \x0a.
  EXPECT_EQ(exchange(offer(R"({"filename":"a\nINFO forged","size":1})")), kAutoReply);
  EXPECT_TRUE(log.has_prefix("自动接受（auto_accept_files=true）: a\\x0aINFO forged (1 bytes) 来自 127.0.0.1"));
  // A refused code is quoted and cut short.
  EXPECT_EQ(exchange(offer("{}", "\x1b[2J" + std::string(100, '9'))), reply_empty(403, "Forbidden"));
  EXPECT_TRUE(log.has_prefix("接收确认配对码不匹配，拒绝（收到: \"\\u001b[2J" + std::string(60, '9') + "…\"）"));
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
}

TEST(OfferBody, ReadLeniently) {
  struct Case {
    std::string body;
    std::string filename;
    uint64_t size;
  } cases[] = {
      {R"({"filename":"a.pdf","size":1.5})", "a.pdf", 0},
      {R"({"filename":"a.pdf","size":-3})", "a.pdf", 0},
      {R"({"filename":"a.pdf","size":"12"})", "a.pdf", 0},
      {R"({"filename":42,"size":12})", "未知文件", 12},
      {R"({"filename":"","size":18446744073709551615})", "", 18446744073709551615ull},
      {R"({"size":18446744073709551616})", "未知文件", 0},
      {"", "未知文件", 0},
      {"not json", "未知文件", 0},
      {"[1,2]", "未知文件", 0},
      {"{\"filename\":\"\xff.txt\"}", "\xEF\xBF\xBD.txt", 0},
  };
  // Reading has no failure result: each field falls back alone, so a wrong filename type still
  // leaves size 12. An empty filename is a string and is kept. Size 2^64 - 1 fits, one more
  // becomes 0, and an invalid UTF-8 byte turns into U+FFFD.
  for (const auto& c : cases) {
    auto o = read_file_offer(c.body);
    EXPECT_EQ(o.filename, c.filename) << c.body;
    EXPECT_EQ(o.size, c.size) << c.body;
  }
}

}  // namespace
