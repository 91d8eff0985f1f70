// The paired-phone registry: records and their names, the stored list,
// phones seen by the receive service, the restore at start and the probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery_fixture.hpp"
#include "fw/commands.hpp"
#include "lan/commands.hpp"
#include "lan/service.hpp"
#include "support/fake_phone.hpp"
#include "support/wait.hpp"

namespace disc_test {
namespace {

using pelno::lan::device_name_for;
using pelno::lan::file_server_port;
using pelno::lan::list_paired_mobiles;
using pelno::lan::mobile_peer_to_json;
using pelno::lan::mobile_peers_from_json;
using pelno::lan::MobilePeer;
using pelno::lan::register_mobile;

TEST(DeviceName, FollowsTheNameAndSuffixRules) {
  struct Case {
    const char* ip;
    std::optional<std::string> name;
    const char* want;
  };
  // The suffix is the text after the last dot read as a number and padded to two digits, so "123"
  // stays and "+7" gives 07; anything unreadable gives 00. White space is removed inside the name
  // too, and a name with nothing left becomes "Device". The long Chinese name is cut after 12
  // characters, which are 36 bytes.
  const Case cases[] = {
      {"192.168.1.5", " My \t Phone\n ", "MyPhone-05"},
      {"192.168.1.5", "abcdefghijklmnopqrst", "abcdefghijkl-05"},  // 20 characters, first 12 kept
      {"192.168.1.5", "\t \u3000\u00a0\u2028", "Device-05"},       // only white space
      {"192.168.1.5", "", "Device-05"},
      {"192.168.1.5", std::nullopt, "Device-05"},
      {"10.0.0.123", "P", "P-123"},
      {"127.0.0.+7", std::nullopt, "Device-07"},
      {"phone.local", std::nullopt, "Device-00"},
      {"1.2.3.4294967296", std::nullopt, "Device-00"},                               // beyond 32 bits
      {"12", std::nullopt, "Device-12"},                                             // no dot: the whole text
      {"1.2.3.4", "小米手机红米笔记本电脑超长名字", "小米手机红米笔记本电脑超-04"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_name_for(c.ip, c.name), c.want) << c.ip << " / " << c.name.value_or("<none>");
  }
}

TEST(FileServerPort, IsReadFromTheUrlsEnd) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"http://192.168.1.5:8080/", 8080},
      {"http://192.168.1.5:8080", 8080},
      {"http://192.168.1.5", 18767},
      {"http://192.168.1.5:99999", 18767},
      {"http://192.168.1.5:0", 0},
      {"8080", 8080},
      {"http://h:+80//", 80},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(file_server_port(url), want) << url;
}

TEST(StoredPeers, AreReadStrictly) {
  const fw::Json good = {{"id", "1.2.3.4:5"},     {"file_server", "http://1.2.3.4:5"},
                         {"ip", "1.2.3.4"},       {"last_seen", 7},
                         {"device_name", "D-04"}, {"online", true},
                         {"extra", "ignored"}};
  const MobilePeer want{"1.2.3.4:5", "http://1.2.3.4:5", "1.2.3.4", 7, "D-04", true};
  // Both helpers change a fresh copy of `good`, so each bad record differs from a valid one in a
  // single field.
  auto without = [&](const char* key) {
    fw::Json j = good;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, fw::Json v) {
    fw::Json j = good;
    j[key] = std::move(v);
    return j;
  };
  // The array form lists the fields in the order of MobilePeer, without names.
  const fw::Json as_array = fw::Json::array({"1.2.3.4:5", "http://1.2.3.4:5", "1.2.3.4", 7, "D-04", true});

  // Both forms may stand in one list and must give equal records; the unknown key "extra" is
  // ignored.
  auto ok = mobile_peers_from_json(fw::Json::array({good, as_array}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (std::vector<MobilePeer>{want, want}));
  // The dumped text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      mobile_peer_to_json(want).dump(),
      R"({"id":"1.2.3.4:5","file_server":"http://1.2.3.4:5","ip":"1.2.3.4","last_seen":7,"device_name":"D-04","online":true})");

  const fw::Json bad[] = {without("online"),
                          with("last_seen", -1),
                          with("last_seen", 1.5),
                          with("last_seen", "7"),
                          with("online", 1),
                          with("online", "true"),
                          with("ip", nullptr),
                          with("id", 5),
                          with("file_server", fw::Json::array()),
                          with("device_name", false),
                          fw::Json::array({"1.2.3.4:5", "http://1.2.3.4:5", "1.2.3.4", 7, "D-04", "true"}),
                          fw::Json::array({"1.2.3.4:5", "http://1.2.3.4:5", 9, 7, "D-04", true}),
                          fw::Json::array({"a", "b"}),
                          fw::Json("text")};
  for (const auto& b : bad) {
    // The valid record in front shows that one bad entry refuses the whole list; it is not merely
    // left out.
    EXPECT_FALSE(mobile_peers_from_json(fw::Json::array({good, b})).ok()) << b.dump();
  }
  EXPECT_FALSE(mobile_peers_from_json(good).ok());  // not a list
}

class PairedPhones : public DiscoveryFixture {};

TEST_F(PairedPhones, RegistrationReplacesTheWholeRecordAndRewritesTheStore) {
  auto store = h().store("config.json");
  ASSERT_TRUE(store.ok());
  // Reads the application's own clock, the one that advance() moves below.
  auto now = [&] { return static_cast<uint64_t>(app.clock().unix_seconds()); };
  const uint64_t t0 = now();
  register_mobile(h(), "192.168.1.5", 18767, "My Phone");
  auto first = list_paired_mobiles(h());
  ASSERT_EQ(first.size(), 1u);
  // Checked as a range because a second may pass between t0 and the registration. The full
  // comparison below then takes last_seen from the record itself.
  EXPECT_GE(first[0].last_seen, t0);
  EXPECT_LE(first[0].last_seen, now());
  EXPECT_EQ(first[0], (MobilePeer{"192.168.1.5:18767", "http://192.168.1.5:18767", "192.168.1.5", first[0].last_seen,
                                  "MyPhone-05", true}));

  app.clock().advance(100s);
  register_mobile(h(), "10.0.0.9", 1000, std::nullopt);
  // Same address, other port and name: a phone is identified by its IP, so the old record is
  // replaced and the list stays at two, with the id following the new port.
  register_mobile(h(), "192.168.1.5", 4000, "Pad");
  auto peers = list_paired_mobiles(h());
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& p : peers) {
    // Both phones registered after the clock moved 100 s, so the replaced record must carry a new
    // time too.
    EXPECT_GE(p.last_seen, first[0].last_seen + 100);
    EXPECT_TRUE(p.online);
    if (p.ip == "192.168.1.5") {
      EXPECT_EQ(p.id, "192.168.1.5:4000");
      EXPECT_EQ(p.device_name, "Pad-05");
    }
  }
  // The stored value must equal the list in memory, in the same order.
  fw::Json list = fw::Json::array();
  for (const auto& p : peers) list.push_back(mobile_peer_to_json(p));
  EXPECT_EQ((*store)->get("paired_mobiles"), list);
  EXPECT_EQ(logs.count("已注册并持久化手机设备: 192.168.1.5"), 2u);

  // A failing store changes nothing in memory.
  testkit::store_faults(h()).fail_save("config.json", "disk full");
  // Saving fails for this phone, yet it joins the list in memory, which then holds three.
  register_mobile(h(), "10.0.0.10", 1, std::nullopt);
  EXPECT_EQ(list_paired_mobiles(h()).size(), 3u);
}

TEST_F(PairedPhones, ConcurrentRegistrationsLeaveTheNewestListStored) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { register_mobile(h(), fmt::format("10.0.1.{}", i), 18767, std::nullopt); });
  // All registrations have returned after the joins. Each one stores the whole list, so an older
  // list saved last would leave fewer than eight phones.
  for (auto& t : threads) t.join();
  auto store = h().store("config.json");
  ASSERT_TRUE(store.ok());
  // Read back from the store, since the list in memory would not show a save that came in the
  // wrong order.
  auto stored = mobile_peers_from_json(*(*store)->get("paired_mobiles"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 8u);
}

TEST_F(PairedPhones, AnUnknownSenderIsRegisteredOnceAndAnnounced) {
  // Only the address is known at this point, so the record and the event use the default file port
  // 18767.
  pelno::lan::on_mobile_seen(h(), "127.0.0.9");
  auto peers = list_paired_mobiles(h());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "127.0.0.9:18767");
  EXPECT_EQ(peers[0].device_name, "Device-09");
  auto ev = app.host().wait_for("mobile-discovered", testsupport::kGenerousWait);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, (fw::Json{{"ip", "127.0.0.9"}, {"file_port", 18767}}));

  app.clock().advance(50s);
  pelno::lan::on_mobile_seen(h(), "127.0.0.9");
  // The comparison includes last_seen: 50 s later a known phone's record is still exactly the
  // same, and no second event is sent.
  EXPECT_EQ(list_paired_mobiles(h()), peers);
  EXPECT_EQ(app.host().events_named("mobile-discovered").size(), 1u);
}

TEST_F(PairedPhones, AMessageFromAnUnknownAddressRegistersItsSender) {
  auto cfg = pelno::config::load_config(h());
  cfg.auto_play = false;
  ASSERT_TRUE(pelno::config::write_config(h(), cfg).ok());
  // Set before the start, so the service listens on loopback only.
  h().state<pelno::lan::ServiceSettings>().bind_address = "127.0.0.1";
  // Port 0 lets the system choose a free port, which is read back on the next line.
  pelno::lan::start_local_service(h(), 0);
  const uint16_t port = pelno::lan::local_service_port(h());
  ASSERT_NE(port, 0);

  // Two messages from one address must lead to one record and one event.
  for (int i = 0; i < 2; ++i) {
    auto reply = fake_phone::exchange(port, fake_phone::post("/", fake_phone::message_body(kCode)));
    EXPECT_EQ(fake_phone::status_of(reply), 200);
  }
  pelno::lan::stop_local_service(h());

  auto peers = list_paired_mobiles(h());
  ASSERT_EQ(peers.size(), 1u);
  // The id holds the default file port, not the port the message came from.
  EXPECT_EQ(peers[0].id, "127.0.0.1:18767");
  EXPECT_EQ(peers[0].device_name, "Device-01");
  auto events = app.host().events_named("mobile-discovered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (fw::Json{{"ip", "127.0.0.1"}, {"file_port", 18767}}));
}

TEST_F(PairedPhones, TheCommandListsThePhones) {
  fw::CommandTable table;
  pelno::lan::register_peer_commands(table);
  auto call = [&] {
    // Filled by the callback, and still empty if the command did not answer.
    std::optional<fw::Result<fw::Json>> answer;
    table.invoke(h(), "get_paired_mobiles", fw::Json::object(), [&](fw::Result<fw::Json> r) { answer = std::move(r); });
    EXPECT_TRUE(answer && answer->ok());
    // A missing or failed answer gives null JSON, so the comparisons below fail cleanly instead of
    // reading an empty optional.
    return answer && answer->ok() ? answer->value() : fw::Json();
  };
  // With no phones the command returns an empty list, not null.
  EXPECT_EQ(call(), fw::Json::array());
  register_mobile(h(), "192.168.1.5", 18767, "Phone");
  EXPECT_EQ(call(), fw::Json::array({mobile_peer_to_json(list_paired_mobiles(h())[0])}));
}

TEST_F(PairedPhones, StoredPhonesAreRestoredOfflineAtStart) {
  struct Case {
    const char* name;
    fw::Json stored;
    size_t restored;
  };
  const fw::Json a = {{"id", "127.0.0.21:1"},  {"file_server", "http://127.0.0.21:1"},
                      {"ip", "127.0.0.21"},    {"last_seen", 5},
                      {"device_name", "A-21"}, {"online", true}};
  // Only the ip changes in the copies; id and file_server stay those of the first record.
  // Restoring all three therefore shows that phones are told apart by ip.
  fw::Json b = a;
  b["ip"] = "127.0.0.22";
  fw::Json c = a;
  c["ip"] = "127.0.0.23";
  fw::Json broken = c;
  broken.erase("online");
  const Case cases[] = {
      {"three valid records", fw::Json::array({a, b, c}), 3},
      {"one record without online", fw::Json::array({a, b, broken}), 0},
      {"not a list", fw::Json::object(), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new application for each case, so nothing restored in one case is seen in the next.
    testkit::TestApp fresh;
    auto& s = fresh.handle().state<pelno::lan::DiscoverySettings>();
    // Copies the fixture's discovery settings into the new application through the reference; this
    // has to happen before the service starts.
    s = h().state<pelno::lan::DiscoverySettings>();
    LogRecorder rec;
    fw::log::ScopedLogger guard(&rec);
    auto store = fresh.handle().store("config.json");
    ASSERT_TRUE(store.ok());
    (*store)->set("paired_mobiles", k.stored);

    // Starting the service restores the list, so the records must be in the store by now.
    pelno::lan::start_discovery_service(fresh.handle());
    auto peers = list_paired_mobiles(fresh.handle());
    // Stopped before the ASSERT below, which would leave the test at once with the service still
    // running.
    pelno::lan::stop_discovery_service(fresh.handle());
    ASSERT_EQ(peers.size(), k.restored);
    for (const auto& p : peers) {
      // The records were stored as online. A restored phone counts as offline until a probe
      // reaches it, while its last_seen stays as stored.
      EXPECT_FALSE(p.online);
      EXPECT_EQ(p.last_seen, 5u);
      EXPECT_EQ(p.device_name, "A-21");
    }
    // The log line appears only when phones were restored; a refused list leaves none.
    EXPECT_EQ(rec.count("从磁盘恢复了 3 个已配对设备"), k.restored ? 1u : 0u);
  }
}

// A TCP port with a listener on 127.0.0.1 (never accepting: the backlog
// completes the probe's connect), or a port where nothing listens.
class TcpPort {
 public:
  // The port in the address is 0, so bind() picks a free one and getsockname() tells which. When
  // not listening, the socket is closed again and only the number is kept, so that a connect to it
  // is refused.
  explicit TcpPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TcpPort() {
    // Only a listening port still holds its socket here.
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(PairedPhones, TheProbeFollowsEachPhonesFileService) {
  // A short pause between passes lets the test see several of them quickly.
  h().state<pelno::lan::DiscoverySettings>().probe_pause = 30ms;
  TcpPort open(true);
  TcpPort closed(false);
  // Registered before the start: restored offline, then probed.
  register_mobile(h(), "127.0.0.1", open.port(), "Listening");
  // Registration marks a phone online, so its offline state below comes from the restore or from a
  // probe.
  register_mobile(h(), "127.0.0.2", closed.port(), "Closed");
  ASSERT_NE(start(), 0);

  auto state_of = [&](const std::string& ip) {
    for (const auto& p : list_paired_mobiles(h()))
      if (p.ip == ip) return p.online;
    // An address missing from the list also reads as offline.
    return false;
  };
  // Restored offline; the listening phone comes online, the other stays off.
  ASSERT_TRUE(eventually([&] { return state_of("127.0.0.1"); }));
  EXPECT_FALSE(state_of("127.0.0.2"));
  EXPECT_TRUE(app.host().wait_for("paired-mobiles-updated", testsupport::kGenerousWait));

  // A phone registered online whose service is gone goes offline.
  const size_t passes = app.host().events_named("paired-mobiles-updated").size();
  register_mobile(h(), "127.0.0.3", closed.port(), std::nullopt);
  // Waits for two more events, because the first may come from a pass that had begun before this
  // phone was registered. The second comes from a later pass, which includes it.
  ASSERT_TRUE(app.host().wait_for_count("paired-mobiles-updated", passes + 2, testsupport::kGenerousWait));
  EXPECT_FALSE(state_of("127.0.0.3"));
  // The phone that still listens must not be affected when another one goes offline.
  EXPECT_TRUE(state_of("127.0.0.1"));
  EXPECT_EQ(app.host().events_named("paired-mobiles-updated").back().payload, fw::Json::object());
}

TEST_F(PairedPhones, APassWithoutPhonesSendsNoEvent) {
  // With 5 ms between passes, the 100 ms of waiting below leaves time for many of them.
  h().state<pelno::lan::DiscoverySettings>().probe_pause = 5ms;
  ASSERT_NE(start(), 0);
  // Some passes over an empty registry go by without a word.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app.host().events_named("paired-mobiles-updated").empty());

  TcpPort open(true);
  register_mobile(h(), "127.0.0.1", open.port(), std::nullopt);
  // The event after the first registration shows that passes were running all along, so the
  // silence before came from the empty registry.
  EXPECT_TRUE(app.host().wait_for("paired-mobiles-updated", testsupport::kGenerousWait));
}

TEST(ProbeConnect, NeedsANumericAddress) {
  TcpPort open(true);
  // The same listener answers in all three calls, so the two refusals come from the address text
  // alone: a host name is not looked up, and a trailing space makes the address invalid.
  EXPECT_TRUE(pelno::lan::probe_file_service("127.0.0.1", open.port(), 1s));
  EXPECT_FALSE(pelno::lan::probe_file_service("localhost", open.port(), 1s));
  EXPECT_FALSE(pelno::lan::probe_file_service("127.0.0.1 ", open.port(), 1s));
}

}  // namespace
}  // namespace disc_test
