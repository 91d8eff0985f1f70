// The discovery service over loopback: search, pairing, refusals and the
// lock-out of guessing addresses; the pairing request's field rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "discovery_fixture.hpp"
#include "lan/pairing_gate.hpp"
#include "lan/service.hpp"
#include "support/fake_udp.hpp"
#include "support/wait.hpp"

namespace disc_test {
namespace {

using pelno::lan::connection_string;
using pelno::lan::DiscoverRequest;
using pelno::lan::get_local_ip;
using pelno::lan::list_paired_mobiles;
using pelno::lan::parse_discover_request;
using testsupport::FakeUdpClient;

class DiscoveryService : public DiscoveryFixture {};

TEST_F(DiscoveryService, SearchRequestsAreAnsweredPongWithoutRegistering) {
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  FakeUdpClient phone("127.0.0.3");

  ASSERT_TRUE(phone.send_to(port, "PELNO-PING"));
  EXPECT_EQ(phone.receive(), "PELNO-PONG");
  ASSERT_TRUE(phone.send_to(port, "PELNO-PING and more bytes"));
  EXPECT_EQ(phone.receive(), "PELNO-PONG");
  EXPECT_EQ(phone.request_or_silence(port, "PELNO-PIN"), std::nullopt);
  EXPECT_EQ(phone.request_or_silence(port, "hello"), std::nullopt);

  EXPECT_TRUE(list_paired_mobiles(h()).empty());
  EXPECT_TRUE(app.host().events_named("mobile-discovered").empty());
  // Two searches and the two markers; the line follows the answer.
  const std::string line = fmt::format("收到搜索请求并回复 PONG 127.0.0.3:{}", phone.port());
  EXPECT_TRUE(eventually([&] { return logs.count(line) == 4; })) << logs.count(line);
}

TEST_F(DiscoveryService, RightCodeRegistersThePhoneAndAnswersTheConnectionString) {
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  FakeUdpClient phone("127.0.0.5");

  ASSERT_TRUE(phone.send_to(port, fmt::format("PELNO-DISCOVER|{}|40001|  My Phone ", kCode)));
  EXPECT_EQ(phone.receive(), connection_string(get_local_ip(), kLocalPort, kCode, kFilePort));
  auto ev = app.host().wait_for("mobile-discovered", testsupport::kGenerousWait);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, (fw::Json{{"ip", "127.0.0.5"}, {"file_port", 40001}}));

  auto peers = list_paired_mobiles(h());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "127.0.0.5:40001");
  EXPECT_EQ(peers[0].file_server, "http://127.0.0.5:40001");
  EXPECT_EQ(peers[0].device_name, "MyPhone-05");

  // Written to the file, with `online` as it stood at the registration.
  pelno::lan::MobilePeer stored = peers[0];
  stored.online = true;
  testkit::store_faults(h()).forget_all();
  auto store = h().store("config.json");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->get("paired_mobiles"), fw::Json::array({pelno::lan::mobile_peer_to_json(stored)}));
  EXPECT_EQ((*store)->get("pair_code"), fw::Json(kCode));

  EXPECT_EQ(logs.count("发现手机设备: 127.0.0.5:40001 (配对码已验证)"), 1u);
  EXPECT_EQ(logs.count(fmt::format("配对成功并回复连接串 127.0.0.5:{} -> {} (file_port={})", phone.port(),
                                   get_local_ip(), kFilePort)),
            1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kCode), std::string::npos) << line;
}

// The answer names the address the receive service listens on: the LAN
// address when it listens on every interface, else the one it is bound to.
TEST_F(DiscoveryService, TheConnectionStringNamesWhereTheReceiveServiceListens) {
  const struct {
    const char* bind;
    std::string named;
  } cases[] = {
      {"0.0.0.0", get_local_ip()},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.9", "127.0.0.9"},
  };
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  FakeUdpClient phone("127.0.0.5");
  for (const auto& c : cases) {
    h().state<pelno::lan::ServiceSettings>().bind_address = c.bind;
    ASSERT_TRUE(phone.send_to(port, fmt::format("PELNO-DISCOVER|{}|40001|Phone", kCode)));
    EXPECT_EQ(phone.receive(), connection_string(c.named, kLocalPort, kCode, kFilePort)) << c.bind;
    EXPECT_TRUE(eventually([&] {
      return logs.count(fmt::format("配对成功并回复连接串 127.0.0.5:{} -> {} (file_port={})", phone.port(), c.named,
                                    kFilePort)) >= 1;
    })) << c.bind;
  }
}

TEST_F(DiscoveryService, RefusedRequestsGetNoAnswerAtAll) {
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  FakeUdpClient phone("127.0.0.6");

  // Wrong code, and a datagram longer than the buffer that, read cut
  // short, would still carry the right code.
  EXPECT_EQ(phone.request_or_silence(port, "PELNO-DISCOVER|135790|40001|Phone"), std::nullopt);
  EXPECT_EQ(phone.request_or_silence(port, fmt::format("PELNO-DISCOVER|{}|40001|{}", kCode, std::string(300, 'x'))),
            std::nullopt);
  // The refused code is logged, never the configured one, and a code
  // cannot forge log lines.
  EXPECT_EQ(phone.request_or_silence(port, "PELNO-DISCOVER|12\n34|40001"), std::nullopt);
  EXPECT_EQ(logs.count_prefix("配对请求配对码不匹配"), 2u);
  EXPECT_EQ(logs.count("配对请求配对码不匹配，忽略 (收到: 12\\x0a34)"), 1u);

  // An empty configured code (the settings store cannot be opened) refuses
  // every request, an empty code included.
  testkit::store_faults(h()).fail_open("config.json", "no store");
  EXPECT_EQ(phone.request_or_silence(port, "PELNO-DISCOVER||40001|Phone"), std::nullopt);
  EXPECT_EQ(phone.request_or_silence(port, fmt::format("PELNO-DISCOVER|{}|40001|Phone", kCode)), std::nullopt);

  EXPECT_TRUE(list_paired_mobiles(h()).empty());
  EXPECT_TRUE(app.host().events_named("mobile-discovered").empty());
}

TEST_F(DiscoveryService, AnAddressGuessingTheCodeIsIgnoredForFiveMinutes) {
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  FakeUdpClient guesser("127.0.0.7");
  FakeUdpClient other("127.0.0.8");
  const std::string right = fmt::format("PELNO-DISCOVER|{}|40001|Phone", kCode);

  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(guesser.request_or_silence(port, fmt::format("PELNO-DISCOVER|{:06}|40001", i)), std::nullopt);
  app.clock().advance(299s);
  EXPECT_EQ(guesser.request_or_silence(port, right), std::nullopt);
  EXPECT_TRUE(other.request_or_silence(port, right).has_value());  // per address
  EXPECT_EQ(guesser.receive(0ms), std::nullopt);

  app.clock().advance(1s);
  EXPECT_TRUE(guesser.request_or_silence(port, right).has_value());
  // A right code clears the count: four more wrong ones do not lock.
  for (int i = 0; i < 4; ++i) (void)guesser.request_or_silence(port, "PELNO-DISCOVER|000000|1");
  EXPECT_TRUE(guesser.request_or_silence(port, right).has_value());
}

TEST_F(DiscoveryService, AFullFailureTableKeepsItsLockedAddresses) {
  using pelno::lan::discovery_failure_registry;
  using pelno::lan::kDiscoveryFailureCapacity;
  auto& table = discovery_failure_registry(h());
  for (int i = 0; i < 5; ++i) table.record_pair_failure(app.clock(), "10.9.9.9");
  for (size_t i = 1; i < kDiscoveryFailureCapacity; ++i)
    table.record_pair_failure(app.clock(), fmt::format("10.8.{}", i));
  EXPECT_EQ(table.size(), kDiscoveryFailureCapacity);
  EXPECT_TRUE(table.is_ip_locked(app.clock(), "10.9.9.9"));

  // Wrong codes from forged sources keep coming: the table stays full and
  // the real guesser stays locked out.
  for (int i = 0; i < 200; ++i) table.record_pair_failure(app.clock(), fmt::format("10.7.{}", i));
  EXPECT_EQ(table.size(), kDiscoveryFailureCapacity);
  EXPECT_TRUE(table.is_ip_locked(app.clock(), "10.9.9.9"));
}

TEST_F(DiscoveryService, ABusyPortStopsTheServiceUntilALaterStart) {
  // Another program holds the port.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  h().state<pelno::lan::DiscoverySettings>().port = ntohs(a.sin_port);

  EXPECT_EQ(start(), 0);
  auto& st = pelno::lan::discovery_state(h());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(st.mu);
    return st.live_threads == 0;
  }));
  EXPECT_FALSE(st.running.load());
  EXPECT_EQ(logs.count("发现服务启动失败: Address already in use (os error 98)"), 1u);
  EXPECT_EQ(logs.count("在线探测任务已停止"), 1u);

  ::close(fd);
  const uint16_t port = start();
  EXPECT_EQ(port, ntohs(a.sin_port));
  EXPECT_TRUE(st.running.load());
}

TEST_F(DiscoveryService, StartsOnlyOnceAndNotWhenDisabled) {
  std::thread t1([&] { pelno::lan::start_discovery_service(h()); });
  std::thread t2([&] { pelno::lan::start_discovery_service(h()); });
  t1.join();
  t2.join();
  EXPECT_NE(pelno::lan::wait_for_discovery_port(h(), testsupport::kGenerousWait), 0);
  EXPECT_EQ(logs.count("发现服务已在运行"), 1u);
  {
    auto& st = pelno::lan::discovery_state(h());
    std::lock_guard lk(st.mu);
    EXPECT_EQ(st.live_threads, 2u);  // one probe, one discovery thread
  }
  pelno::lan::stop_discovery_service(h());
  EXPECT_EQ(logs.count("局域网发现服务已停止"), 1u);

  auto cfg = pelno::config::load_config(h());
  cfg.enabled = false;
  ASSERT_TRUE(pelno::config::write_config(h(), cfg).ok());
  pelno::lan::start_discovery_service(h());
  EXPECT_EQ(logs.count("监控未启用，不启动局域网发现服务"), 1u);
  EXPECT_FALSE(pelno::lan::discovery_state(h()).running.load());
}

TEST(DiscoverRequestFields, AreReadByTheirRules) {
  struct Case {
    const char* after_magic;
    DiscoverRequest want;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"|123456|18767|Phone", {"123456", 18767, "Phone"}},  // usual form
      {"123456|40000", {"123456", 40000, none}},            // compact form
      {"|123456|40000", {"123456", 40000, none}},           // three parts, no name
      {"| 123456 |\t40000 |  My Phone  ", {"123456", 40000, "My Phone"}},
      {"|012345", {"012345", 12345, none}},               // the code read as a port
      {"|123456", {"123456", 18767, none}},               // too big for a port
      {"|54321|abc|Phone", {"54321", 54321, "Phone"}},    // bad port: second field
      {"|123456|abc|Phone", {"123456", 18767, "Phone"}},  // then 18767
      {"|123456|+8080", {"123456", 8080, none}},
      {"|123456|++8080", {"123456", 18767, none}},
      {"|123456|65536", {"123456", 18767, none}},
      {"|123456|-1", {"123456", 18767, none}},
      {"|123456|0", {"123456", 0, none}},
      {"|123456|1|   ", {"123456", 1, none}},  // blank name
      {"|123456|1|a|b", {"123456", 1, "a"}},
      {" |123456|1", {"", 1, none}},  // part 0 not empty, blank
      {"", {"", 18767, none}},
      {"123456", {"123456", 18767, none}},
      {"|12\xff"
       "456|1",
       {"12\xEF\xBF\xBD"
        "456",
        1, none}},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_discover_request(c.after_magic), c.want) << "request: \"" << c.after_magic << "\"";
  }
}

TEST(LocalIp, IsADottedIpv4Address) {
  const std::string ip = get_local_ip();
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
}

}  // namespace
}  // namespace disc_test
