// The receive and discovery services at rest: their threads sleep until a
// connection, a datagram or a stop comes, and a stop still ends them at once.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "lan/discovery.hpp"
#include "lan/discovery_settings.hpp"
#include "lan/peers.hpp"
#include "service_fixture.hpp"
#include "support/fake_phone.hpp"
#include "support/fake_udp.hpp"
#include "support/wait.hpp"

namespace svc_test {
namespace {

namespace fp = fake_phone;

// The threads of this process, by task id.
std::set<std::string> threads_now() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  closedir(d);
  return out;
}

// Context switches so far of the threads that are not in `others` (the
// test's own, the sanitizer's and whatever ran before the services): each
// time one woke up, or was put off the processor, counts once.
long context_switches(const std::set<std::string>& others) {
  long total = 0;
  for (const auto& tid : threads_now()) {
    if (others.count(tid)) continue;
    std::ifstream in("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

class ServiceRest : public ServiceFixture {
 protected:
  uint16_t start_both() {
    const uint16_t port = start();
    pelno::lan::start_discovery_service(h());
    udp_ = pelno::lan::wait_for_discovery_port(h(), testsupport::kGenerousWait);
    return port;
  }
  uint16_t udp_ = 0;
};

TEST_F(ServiceRest, IdleLoopsDoNotWakeUpOnTheirOwn) {
  // Intervals so short that a loop looking round on its own would switch
  // hundreds of times in the quiet spell below.
  h().state<pelno::lan::ServiceSettings>().accept_backoff = 2ms;
  h().state<pelno::lan::DiscoverySettings>().read_timeout = 2ms;
  const auto others = threads_now();
  const uint16_t port = start_both();
  ASSERT_NE(port, 0);
  ASSERT_NE(udp_, 0);
  // One message and one search first: the loops have been busy and settle.
  EXPECT_EQ(fp::exchange(port, "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  testsupport::FakeUdpClient phone("127.0.0.3");
  ASSERT_TRUE(phone.send_to(udp_, "PELNO-PING"));
  EXPECT_EQ(phone.receive(), "PELNO-PONG");
  // The connection's thread ends, then the accept loop gives up looking round.
  long last_spell = 0;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const long before = context_switches(others);
        std::this_thread::sleep_for(50ms);  // the spell measured, not a wait for a state
        last_spell = context_switches(others) - before;
        return last_spell < 5;
      },
      [&] { return fmt::format("the service threads switched {} times in 50 ms", last_spell); }));

  const long before = context_switches(others);
  std::this_thread::sleep_for(400ms);  // the quiet spell measured, not a wait for a state
  EXPECT_LT(context_switches(others) - before, 10);
}

TEST_F(ServiceRest, AStopEndsEveryWaitAtOnceHoweverLongItsPause) {
  h().state<pelno::lan::ServiceSettings>().accept_backoff = std::chrono::hours(1);
  auto& d = h().state<pelno::lan::DiscoverySettings>();
  d.read_timeout = std::chrono::hours(1);
  d.probe_pause = std::chrono::hours(1);
  const uint16_t port = start_both();
  ASSERT_NE(port, 0);
  ASSERT_NE(udp_, 0);
  testsupport::FakeUdpClient phone("127.0.0.3");
  ASSERT_TRUE(phone.send_to(udp_, "PELNO-PING"));
  EXPECT_EQ(phone.receive(), "PELNO-PONG") << "a datagram wakes the loop without any time-out";

  auto stopped = std::async(std::launch::async, [&] {
    pelno::lan::stop_local_service(h());
    pelno::lan::stop_discovery_service(h());
  });
  ASSERT_EQ(stopped.wait_for(testsupport::kGenerousWait), std::future_status::ready)
      << "a stop waited for a pause to run out";
  EXPECT_FALSE(pelno::lan::local_service_running(h()));
  EXPECT_EQ(pelno::lan::discovery_state(h()).live_threads, 0u);
}

}  // namespace
}  // namespace svc_test
