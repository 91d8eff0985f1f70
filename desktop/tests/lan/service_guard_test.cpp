// The receive service under attack and under faults: a dead accept loop,
// slow senders holding every slot, guessed codes and log floods.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lan/pairing_gate.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"
#include "service_fixture.hpp"
#include "support/fake_phone.hpp"
#include "support/fake_udp.hpp"
#include "support/wait.hpp"

namespace svc_test {
namespace {

namespace fp = fake_phone;
using pelno::lan::ServiceSettings;

using ServiceGuard = ServiceFixture;

TEST_F(ServiceGuard, AFaultThatEndsTheAcceptLoopIsLoggedReportedAndALaterStartBindsAgain) {
  auto fault = std::make_shared<std::atomic<bool>>(false);
  h().state<pelno::lan::ServiceAccept>().call = [fault](int fd, sockaddr* address, socklen_t* length, int flags) {
    if (fault->load()) throw std::runtime_error("boom");
    return ::accept4(fd, address, length, flags);
  };
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kTextOk);

  // The next connection meets the fault.
  fault->store(true);
  fp::Client knocking(port);
  ASSERT_TRUE(app.host().wait_for("subscription-status", testsupport::kGenerousWait,
                                  [](const fw::Json& p) { return p == "本地服务已停止: boom"; }));
  EXPECT_FALSE(pelno::lan::local_service_running(h()));
  EXPECT_TRUE(logs.any_contains("本地接收服务 线程异常结束: boom"));

  // The port was given back: the next start binds it again and serves.
  fault->store(false);
  pelno::lan::start_local_service(h(), port);
  EXPECT_TRUE(pelno::lan::local_service_running(h()));
  EXPECT_EQ(pelno::lan::local_service_port(h()), port);
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kTextOk);
}

std::string message_from(uint16_t port, const std::string& ip, const std::string& code) {
  return fp::exchange(port, fp::post("/", fp::message_body(code)), false, testsupport::kGenerousWait, ip);
}

TEST_F(ServiceGuard, APhoneIsAnsweredWithoutWaitingForASlotWhileStrangersHoldEverySlot) {
  // The program's own limits: 256 connections, 300 s for a request and
  // for each read. Strangers open far more connections than that: some
  // send nothing, some start an upload with a wrong code and then trickle
  // a byte now and then. No stranger's slot comes of age to be taken
  // within the test: a phone that waited for one would go unanswered.
  h().state<ServiceSettings>().reclaim_grace = 10min;
  const uint16_t port = start();
  pelno::lan::register_mobile(h(), "127.0.4.1", 40000, "Phone");
  std::vector<std::unique_ptr<fp::Client>> strangers;
  for (int i = 0; i < 300; ++i) strangers.push_back(std::make_unique<fp::Client>(port, "127.0.4.2"));
  const std::string upload =
      fp::post("/upload", "", {{"X-Pair-Code", "000000"}, {"Content-Type", "multipart/form-data; boundary=b"}});
  // A head without its length: the body is the connection's rest.
  const std::string head = upload.substr(0, upload.find("Content-Length")) + "\r\n--b\r\n";
  // Beyond the address's share the service resets a connection at once,
  // unread: a send on it may then fail.
  for (int i = 0; i < 300; ++i) {
    strangers.push_back(std::make_unique<fp::Client>(port, "127.0.4.3"));
    ASSERT_TRUE(strangers.back()->connected());
    (void)strangers.back()->send(head);
  }
  // Once the service has gone through all of them (a request sent after
  // them is answered), every slot is held by a stranger.
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n", false, testsupport::kGenerousWait, "127.0.4.4"), kTextOk);
  for (size_t i = 300; i < strangers.size(); ++i) (void)strangers[i]->send("x");

  EXPECT_EQ(message_from(port, "127.0.4.1", kCode), kJsonOk);
}

TEST_F(ServiceGuard, ARefusedUploadIsReadOnlyWithinItsOwnShortBound) {
  const std::string k403json =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 32\r\nConnection: "
      "close\r\n\r\n{\"ok\":false,\"error\":\"forbidden\"}";
  auto upload_head = [](const std::string& code, const std::string& type) {
    return "POST /upload HTTP/1.1\r\nX-Pair-Code: " + code + "\r\nContent-Type: " + type + "\r\n\r\n--b\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    std::string reply;
  };
  const Case cases[] = {
      {"wrong code", upload_head("000000", "multipart/form-data; boundary=b"), k403json},
      {"no boundary", upload_head(kCode, "multipart/form-data"), k400},
  };
  auto& s = h().state<ServiceSettings>();

  // A byte every 50 ms never meets a read's wait, nor the closing
  // delimiter: only the drain's time bound ends it.
  s.refusal_drain = 300ms;
  uint16_t port = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::Client trickle(port);
    ASSERT_TRUE(trickle.send(c.head));
    const auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    for (int i = 0; i < 100 && reply.empty(); ++i) {
      (void)trickle.send("x");
      reply += trickle.read_all(50ms);
    }
    EXPECT_EQ(reply + trickle.read_all(testsupport::kGenerousWait), c.reply);
    // Without the drain's bound the trickle alone would last 5 s, and no
    // reply would come before the request's own 300 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  }

  // A fast sender is cut at the drain's byte bound, long before its time.
  pelno::lan::stop_local_service(h());
  s.refusal_drain = 60s;
  s.refusal_drain_bytes = 1000;
  port = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::Client flood(port);
    ASSERT_TRUE(flood.send(c.head + std::string(20000, 'y')));
    EXPECT_EQ(flood.read_all(testsupport::kGenerousWait), c.reply);
  }
}

TEST_F(ServiceGuard, AnAcceptedUploadKeepsEachReadsWaitPastTheRequestDeadline) {
  auto& s = h().state<ServiceSettings>();
  s.head_deadline = 200ms;
  s.read_timeout = 5s;
  const uint16_t port = start();
  fp::Client phone(port);
  ASSERT_TRUE(phone.send("POST /upload HTTP/1.1\r\nX-Pair-Code: " + std::string(kCode) +
                         "\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\nContent-Disposition: "
                         "form-data; name=\"file\"; filename=\"slow.txt\"\r\n\r\n"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(phone.read_all(100ms), "") << i;
    ASSERT_TRUE(phone.send("z"));
  }
  ASSERT_TRUE(phone.send("\r\n--b--\r\n"));
  const std::string reply = phone.read_all(testsupport::kGenerousWait);
  EXPECT_EQ(fp::status_of(reply), 200) << reply;
  auto saved = app.host().wait_for("file-received", testsupport::kGenerousWait);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->payload["size"], 5);
}

TEST_F(ServiceGuard, WrongCodesFromManyAddressesSpendOneBudgetThatPairedPhonesNeverNeed) {
  const uint16_t port = start();
  pelno::lan::start_discovery_service(h());
  const uint16_t udp = pelno::lan::wait_for_discovery_port(h(), testsupport::kGenerousWait);
  ASSERT_NE(udp, 0);
  pelno::lan::register_mobile(h(), "127.0.0.50", 40000, "Phone");
  const std::string right_pairing = fmt::format("PELNO-DISCOVER|{}|40001|Guess", kCode);

  // Ten wrong codes from ten addresses, over HTTP and discovery alike: each
  // is compared and refused, none of them reaches a lock-out of its own.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(message_from(port, fmt::format("127.0.1.{}", i), "000000"), k403) << i;
  for (int i = 6; i <= 10; ++i) {
    testsupport::FakeUdpClient guesser(fmt::format("127.0.1.{}", i));
    EXPECT_EQ(guesser.request_or_silence(udp, "PELNO-DISCOVER|000000|40001"), std::nullopt) << i;
  }

  // The budget is spent: no address that is no paired phone is compared
  // any more, whatever it sends and wherever.
  EXPECT_EQ(message_from(port, "127.0.1.11", kCode), k429);
  EXPECT_EQ(message_from(port, "127.0.1.12", "111111"), k429);
  EXPECT_EQ(fp::exchange(port, fp::post("/request-upload", "{}", {{"X-Pair-Code", kCode}}), false,
                         testsupport::kGenerousWait, "127.0.1.13"),
            k429);
  testsupport::FakeUdpClient late("127.0.1.14");
  EXPECT_EQ(late.request_or_silence(udp, right_pairing), std::nullopt);
  EXPECT_TRUE(logs.any_contains("配对码错误过多，暂不校验未配对地址的配对码: IP 127.0.1.11"));

  // A paired phone is compared as always, under its own lock-out.
  EXPECT_EQ(message_from(port, "127.0.0.50", kCode), kJsonOk);
  EXPECT_EQ(message_from(port, "127.0.0.50", "222222"), k403);
  EXPECT_EQ(message_from(port, "127.0.0.50", kCode), kJsonOk);

  // A minute after the first wrong code the budget is there again.
  app.clock().advance(60s);
  EXPECT_EQ(message_from(port, "127.0.1.11", kCode), kJsonOk);
  EXPECT_TRUE(late.request_or_silence(udp, right_pairing).has_value());
  EXPECT_EQ(app.host().events_named("new-message").size(), 3u);
}

TEST_F(ServiceGuard, FloodsOfPeerLinesAreCutAndCountedOnceTheyEnd) {
  // One long window, so that the count does not hang on the machine's speed.
  h().state<pelno::lan::PeerLogSettings>().window = 1h;
  const uint16_t port = start();
  pelno::lan::start_discovery_service(h());
  const uint16_t udp = pelno::lan::wait_for_discovery_port(h(), testsupport::kGenerousWait);
  ASSERT_NE(udp, 0);

  testsupport::FakeUdpClient pinger("127.0.2.1");
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(pinger.send_to(udp, "PELNO-PING"));
    ASSERT_EQ(pinger.receive(), "PELNO-PONG") << "every search is still answered";
  }
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(fp::exchange(port, fp::post("/", "{\"title\": }")),
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 20; ++i) (void)message_from(port, "127.0.2.2", "000000");

  EXPECT_EQ(logs.count_prefix("收到搜索请求并回复 PONG"), 10u);
  EXPECT_EQ(logs.count_prefix("本地消息解析失败"), 10u);
  EXPECT_EQ(logs.count_prefix("本地消息配对码不匹配"), 5u);
  EXPECT_EQ(logs.count_prefix("IP 127.0.2.2 因多次配对码失败被锁定"), 10u);
  EXPECT_EQ(logs.count_prefix("已略去"), 0u) << "not while the floods go on";

  // Once a whole window has passed without a dropped line, the loops tell
  // how many lines each flood left out, once.
  app.clock().advance(2h);
  for (const char* line : {"已略去 50 条同类日志（搜索请求）", "已略去 15 条同类日志（无法解析的请求）",
                           "已略去 5 条同类日志（地址锁定）"}) {
    EXPECT_TRUE(testsupport::wait_until([&] { return logs.any_contains(line); })) << line;
    EXPECT_EQ(logs.count_prefix(line), 1u) << line;
  }
}

}  // namespace
}  // namespace svc_test
