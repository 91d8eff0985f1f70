// The receive service under attack and under faults: a dead accept loop,
// slow senders holding every slot, guessed codes and log floods.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "local/pairing_gate.hpp"
#include "local/peer_log.hpp"
#include "local/peers.hpp"
#include "service_fixture.hpp"
#include "support/fake_phone.hpp"
#include "support/fake_udp.hpp"

namespace svc_test {
namespace {

namespace fp = fake_phone;
using desktop_lib::local::ServiceSettings;

const std::string kJsonOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\"ok\"";
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k429 = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kTextOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

using ServiceGuard = ServiceFixture;

TEST_F(ServiceGuard, AFaultThatEndsTheAcceptLoopIsLoggedReportedAndALaterStartBindsAgain) {
  auto fault = std::make_shared<std::atomic<bool>>(false);
  h().state<ServiceSettings>().accept_fault = [fault] {
    if (fault->load()) throw std::runtime_error("boom");
  };
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kTextOk);

  fault->store(true);
  ASSERT_TRUE(app.host().wait_for("subscription-status", 5s, [](const fw::Json& p) {
    return p == "本地服务已停止: boom";
  }));
  EXPECT_FALSE(desktop_lib::local::local_service_running(h()));
  EXPECT_TRUE(logs.any_contains("本地接收服务 线程异常结束: boom"));

  // The port was given back: the next start binds it again and serves.
  fault->store(false);
  desktop_lib::local::start_local_service(h(), port);
  EXPECT_TRUE(desktop_lib::local::local_service_running(h()));
  EXPECT_EQ(desktop_lib::local::local_service_port(h()), port);
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"), kTextOk);
}

std::string message_from(uint16_t port, const std::string& ip, const std::string& code) {
  return fp::exchange(port, fp::post("/", fp::message_body(code)), false, 10s, ip);
}

TEST_F(ServiceGuard, WrongCodesFromManyAddressesSpendOneBudgetThatPairedPhonesNeverNeed) {
  const uint16_t port = start();
  desktop_lib::local::start_discovery_service(h());
  const uint16_t udp = desktop_lib::local::wait_for_discovery_port(h(), 5s);
  ASSERT_NE(udp, 0);
  desktop_lib::local::register_mobile(h(), "127.0.0.50", 40000, "Phone");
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
  EXPECT_EQ(fp::exchange(port, fp::post("/request-upload", "{}", {{"X-Pair-Code", kCode}}), false, 10s, "127.0.1.13"),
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
  h().state<desktop_lib::local::PeerLogSettings>().window = 1h;
  const uint16_t port = start();
  desktop_lib::local::start_discovery_service(h());
  const uint16_t udp = desktop_lib::local::wait_for_discovery_port(h(), 5s);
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
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!logs.any_contains(line) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(logs.count_prefix(line), 1u) << line;
  }
}

}  // namespace
}  // namespace svc_test
