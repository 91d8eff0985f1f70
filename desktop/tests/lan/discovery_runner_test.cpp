// The headless runner as a process, seen from a phone's UDP side: the
// start-up monitor start brings up discovery on the port given by
// --discovery-port, a search is answered, a pairing registers the phone
// (event line, command answer, store file), and a bad port value is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fw/json.hpp"
#include "support/fake_udp.hpp"
#include "support/runner_process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::TempDir;
using testsupport::RunnerProcess;

bool is_event(const fw::Json& j, const char* name) { return j.is_object() && j.value("event", "") == name; }

TEST(DiscoveryRunner, TheGivenPortAnswersSearchesAndPairsPhones) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() / "config.json")
      << R"({"pair_code":"135246","local_port":0,"file_port":34567,"auto_play":false})";
  RunnerProcess r(RunnerProcess::loopback_args(dir.path()), true);
  auto ready = r.next([](const fw::Json& j) { return j.contains("ready"); });
  ASSERT_TRUE(ready);
  const uint16_t port = (*ready)["ready"]["discovery_port"].get<uint16_t>();
  ASSERT_NE(port, 0);

  testsupport::FakeUdpClient phone("127.0.0.5");
  ASSERT_TRUE(phone.send_to(port, "PELNO-PING"));
  EXPECT_EQ(phone.receive(), "PELNO-PONG");
  EXPECT_EQ(phone.request_or_silence(port, "PELNO-DISCOVER|000000|40001|Phone"), std::nullopt);

  ASSERT_TRUE(phone.send_to(port, "PELNO-DISCOVER|135246|40001| My Phone "));
  auto answer = phone.receive();
  ASSERT_TRUE(answer);
  // "PELNO|local|http://{address}:{port}|{code}|{file_port}", where the
  // service listens: the address given by --bind (not the LAN address,
  // where nothing listens) and the port local_port 0 let the system choose.
  const uint16_t listening = (*ready)["ready"]["local_port"].get<uint16_t>();
  ASSERT_NE(listening, 0);
  EXPECT_EQ(*answer, "PELNO|local|http://127.0.0.1:" + std::to_string(listening) + "|135246|34567");

  auto ev = r.next([](const fw::Json& j) { return is_event(j, "mobile-discovered"); });
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"].dump(), R"({"ip":"127.0.0.5","file_port":40001})");

  ASSERT_TRUE(r.send(R"({"cmd":"get_paired_mobiles","id":1})"
                     "\n"));
  auto listed = r.next([](const fw::Json& j) { return j.contains("id"); });
  ASSERT_TRUE(listed);
  ASSERT_TRUE((*listed)["ok"].is_array());
  ASSERT_EQ((*listed)["ok"].size(), 1u);
  EXPECT_EQ((*listed)["ok"][0]["id"], "127.0.0.5:40001");
  EXPECT_EQ((*listed)["ok"][0]["device_name"], "MyPhone-05");

  EXPECT_EQ(r.terminate(), 0);
  std::ifstream in(dir.path() / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  auto stored = fw::Json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  ASSERT_TRUE(stored.contains("paired_mobiles"));
  // Stored as it stood at the registration; the probe may have marked the
  // phone offline in memory since (nothing listens on its file port).
  fw::Json want = (*listed)["ok"];
  want[0]["online"] = true;
  EXPECT_EQ(stored["paired_mobiles"], want);
}

TEST(DiscoveryRunner, ABadPortValueIsRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* bad : {"65536", "abc", "", "12x"}) {
    RunnerProcess r({"--data-dir", dir.path().string(), "--discovery-port", bad}, true);
    EXPECT_EQ(r.wait_exit(), 2) << "\"" << bad << "\"";
  }
}

}  // namespace
