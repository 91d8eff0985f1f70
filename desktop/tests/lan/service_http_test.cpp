// The receive service over loopback, driven by a fake phone.
#include <gtest/gtest.h>

#include <thread>

#include "lan/last_peer.hpp"
#include "lan/offers.hpp"
#include "lan/pairing_gate.hpp"
#include "service_fixture.hpp"
#include "support/fake_phone.hpp"
#include "support/wait.hpp"

namespace svc_test {
namespace {

namespace fp = fake_phone;
using pelno::lan::ServiceSettings;

using ServiceHttp = ServiceFixture;

TEST_F(ServiceHttp, AcceptedMessageIsTakenInAndThePhoneMarkedAsSeen) {
  uint16_t port = start();
  ASSERT_NE(port, 0);
  std::string body = R"({"title":"","app":"微信","text":"你好","id":"n-1","pair_code":")" + std::string(kCode) + "\"}";
  EXPECT_EQ(fp::exchange(port, fp::post("/notify", body)), kJsonOk);

  auto msg = app.host().wait_for("new-message", testsupport::kGenerousWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->payload["id"], "n-1");
  EXPECT_EQ(msg->payload["title"], "微信");
  EXPECT_EQ(msg->payload["message"], "你好");
  EXPECT_EQ(msg->payload["package"], "微信");
  auto peer = app.host().events_named("peer-connected");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].payload, "127.0.0.1");
  EXPECT_EQ(h().state<pelno::lan::LastPeer>().ip(), "127.0.0.1");
}

// Android numbers its notifications: a phone that sends that number as the
// id has its message taken in under the number's decimal text.
TEST_F(ServiceHttp, ANumberedMessageKeepsItsNumberAsItsId) {
  uint16_t port = start();
  ASSERT_NE(port, 0);
  std::string body = R"({"title":"T","message":"M","id":1700000001,"pair_code":")" + std::string(kCode) + "\"}";
  EXPECT_EQ(fp::exchange(port, fp::post("/", body)), kJsonOk);
  auto msg = app.host().wait_for("new-message", testsupport::kGenerousWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->payload["id"], "1700000001");
}

struct Refusal {
  const char* name;
  std::string request;
  std::string reply;
};

TEST_F(ServiceHttp, RepliesAreByteExactForEveryRefusal) {
  uint16_t port = start();
  const std::string good = fp::message_body(kCode);
  const std::vector<Refusal> cases = {
      {"get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kTextOk},
      {"head with a body", "HEAD /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", kTextOk},
      {"head over the limit", std::string(70000, 'a'), k400},
      {"empty request line", "\r\n\r\n", k400},
      {"invalid utf-8", fp::post("/", "{\"title\":\"\xff\xfe\"}"), k400},
      {"malformed payload", fp::post("/", "{\"title\": }"), k400},
      {"repeated title", fp::post("/", R"({"title":"a","title":"b","pair_code":")" + std::string(kCode) + "\"}"), k400},
      {"null pair code", fp::post("/", R"({"pair_code":null})"), k400},
      {"declared length too large", "POST / HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n" + good, k400},
      {"wrong code", fp::post("/", fp::message_body("000000")), k403},
      {"lower-case post", "post / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", k403},
      // Upper-cased in full, "poﬆ" (the ﬆ ligature) is POST; "posté" is not.
      {"post through a ligature", "po\xEF\xAC\x86 / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", k403},
      {"post and a letter more", "post\xC3\xA9 / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", kTextOk},
      {"capital offer path is a message", fp::post("/REQUEST-UPLOAD", "[]"), k403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from a fresh table, so wrong codes never add up to a lock.
    pelno::lan::pair_failure_registry(h()).reset_pair_failures("127.0.0.1");
    EXPECT_EQ(fp::exchange(port, c.request, true), c.reply);
  }
  EXPECT_TRUE(app.host().events_named("new-message").empty());
  EXPECT_TRUE(app.host().events_named("peer-connected").empty());
  EXPECT_TRUE(logs.any_contains("本地消息解析失败: duplicate field `title`"));
  EXPECT_TRUE(logs.any_contains("本地消息配对码不匹配，拒绝"));
  EXPECT_FALSE(logs.any_contains(kCode)) << "the configured code never reaches the log";

  // A plain-text "/upload" is a message as well.
  EXPECT_EQ(fp::exchange(port, fp::post("/upload", good, {{"Content-Type", "text/plain"}})), kJsonOk);
}

TEST_F(ServiceHttp, FiveWrongCodesLockTheAddressUntil300sAfterTheFirst) {
  uint16_t port = start();
  const std::string wrong = fp::post("/", fp::message_body("999999"));
  const std::string right = fp::post("/", fp::message_body(kCode));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fp::exchange(port, wrong), k403) << i;
    if (i < 4) app.clock().advance(10s);
  }
  EXPECT_EQ(fp::exchange(port, right), k429);
  app.clock().advance(299s - 40s);
  EXPECT_EQ(fp::exchange(port, right), k429);
  EXPECT_EQ(fp::exchange(port, wrong), k429);
  app.clock().advance(1s);
  EXPECT_EQ(fp::exchange(port, right), kJsonOk);
  EXPECT_EQ(pelno::lan::pair_failure_registry(h()).size(), 0u);
  EXPECT_TRUE(logs.any_contains("IP 127.0.0.1 因多次配对码失败被锁定"));
}

TEST_F(ServiceHttp, AnEmptyConfiguredCodeRefusesEveryMessage) {
  uint16_t port = start();
  testkit::store_faults(h()).fail_open("config.json", "injected");
  for (const char* code : {"", kCode}) {
    pelno::lan::pair_failure_registry(h()).reset_pair_failures("127.0.0.1");
    EXPECT_EQ(fp::exchange(port, fp::post("/", fp::message_body(code))), k403) << code;
  }
  testkit::store_faults(h()).clear_faults();
  EXPECT_TRUE(app.host().events_named("new-message").empty());
}

TEST_F(ServiceHttp, SlowOrSilentClientsAreAnswered400WithinTheirLimits) {
  auto& s = h().state<ServiceSettings>();
  s.read_timeout = 150ms;
  s.head_deadline = 300ms;
  uint16_t port = start();

  fp::Client silent(port);
  EXPECT_EQ(silent.read_all(testsupport::kGenerousWait), k400);

  // One byte every 50 ms never hits the read time-out, but the request
  // deadline: in the head, and in the body of a message.
  const std::pair<const char*, std::string> trickles[] = {
      {"head", ""},
      {"body", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"title\":\""},
  };
  for (const auto& [name, start] : trickles) {
    SCOPED_TRACE(name);
    fp::Client trickle(port);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(trickle.send(start));
    std::string reply;
    // Without the deadline this loop would go on for its full 10 s.
    for (int i = 0; i < 200 && reply.empty(); ++i) {
      trickle.send("G");
      reply += trickle.read_all(50ms);
    }
    reply += trickle.read_all(testsupport::kGenerousWait);
    EXPECT_EQ(reply, k400);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  }
}

TEST_F(ServiceHttp, ReplyArrivesWhenThePhoneSentMoreThanWasRead) {
  uint16_t port = start();
  std::string req = "POST / HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + std::string(300000, 'x');
  EXPECT_EQ(fp::exchange(port, req), k400);
}

TEST_F(ServiceHttp, ConnectionsBeyondTheCapWaitInTheBacklogWhileEverySlotIsTrusted) {
  h().state<ServiceSettings>().max_connections = 2;
  auto cfg = pelno::config::load_config(h());
  cfg.auto_accept_files = false;
  ASSERT_TRUE(pelno::config::write_config(h(), cfg).ok());
  uint16_t port = start();
  // Two offers with the right code: both accepted, both wait for the user.
  const std::string offer = fp::post("/request-upload", R"({"filename":"a.txt","size":1})", {{"X-Pair-Code", kCode}});
  fp::Client first(port);
  fp::Client second(port);
  ASSERT_TRUE(first.send(offer));
  ASSERT_TRUE(second.send(offer));
  ASSERT_TRUE(app.host().wait_for_count("file-receive-request", 2, testsupport::kGenerousWait));
  fp::Client third(port);
  ASSERT_TRUE(third.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(third.read_all(300ms), "") << "not handled while two trusted connections are open";
  const auto id = app.host().events_named("file-receive-request").at(0).payload["id"].get<std::string>();
  ASSERT_TRUE(pelno::lan::respond_receive_request(h(), id, true).ok());
  EXPECT_EQ(third.read_all(testsupport::kGenerousWait), kTextOk);
  const auto other = app.host().events_named("file-receive-request").at(1).payload["id"].get<std::string>();
  EXPECT_TRUE(pelno::lan::respond_receive_request(h(), other, false).ok());
}

TEST_F(ServiceHttp, AtTheCapTheOldestStrangerMakesRoom) {
  h().state<ServiceSettings>().max_connections = 2;
  h().state<ServiceSettings>().reclaim_grace = 500ms;
  uint16_t port = start();
  // Neither has shown a code: one is still sending a message body, the
  // other its head.
  fp::Client body(port);
  ASSERT_TRUE(body.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));
  // Several service threads take connections, so two that come within a
  // moment of each other may be taken in either order: the time between
  // them is what makes the first the oldest (and the second, younger than
  // the grace, not yet one to close).
  std::this_thread::sleep_for(700ms);
  fp::Client head(port);
  ASSERT_TRUE(head.send("GET"));
  // The oldest is closed, the new one served, the other left alone.
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n", false, testsupport::kGenerousWait), kTextOk);
  EXPECT_TRUE(body.closed_within(testsupport::kGenerousWait));
  EXPECT_FALSE(head.closed_within(200ms));
  EXPECT_TRUE(logs.any_contains("连接数已满，关闭最早的未完成请求"));
}

TEST_F(ServiceHttp, StopEndsOpenConnectionsAndFreesThePort) {
  uint16_t port = start_below_ephemeral_ports();
  ASSERT_NE(port, 0);
  fp::Client silent(port);
  ASSERT_TRUE(silent.send("POST / HTTP/1.1\r\n"));
  pelno::lan::stop_local_service(h());
  EXPECT_TRUE(silent.closed_within(testsupport::kGenerousWait));
  EXPECT_FALSE(pelno::lan::local_service_running(h()));
  pelno::lan::start_local_service(h(), port);
  EXPECT_EQ(pelno::lan::local_service_port(h()), port);
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kTextOk);
}

}  // namespace
}  // namespace svc_test
