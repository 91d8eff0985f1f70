// The last peer, its 60 s time-out and the ticker that checks it.
#include <gtest/gtest.h>

#include "lan/peer_ticker.hpp"
#include "lan/last_peer.hpp"
#include "service_fixture.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using pelno::lan::LastPeer;

TEST(LastPeerRecord, TimeOutRules) {
  const fw::Clock::MonoTime t0 = fw::Clock::MonoTime{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    const char* touch;  // an IP to record, or nullptr to check
    bool dropped;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"nobody ever talked", {{0s, nullptr, false}, {120s, nullptr, false}}},
      {"exactly 60 s stays, 60.5 s goes once",
       {{0s, "10.0.0.2", false}, {60s, nullptr, false}, {60500ms, nullptr, true}, {70s, nullptr, false}}},
      {"every 30 s is never dropped",
       {{0s, "10.0.0.2", false},
        {30s, "10.0.0.2", false},
        {60s, "10.0.0.2", false},
        {90s, nullptr, false},
        {90s, "10.0.0.2", false},
        {149s, nullptr, false}}},
      {"after a drop the next message starts again",
       {{0s, "10.0.0.2", false},
        {61s, nullptr, true},
        {62s, "10.0.0.2", false},
        {100s, nullptr, false},
        {123s, nullptr, true}}},
      {"another phone replaces the peer without a drop",
       {{0s, "10.0.0.2", false}, {50s, "10.0.0.3", false}, {100s, nullptr, false}, {111s, nullptr, true}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    LastPeer peer;
    for (const auto& s : steps) {
      if (s.touch) {
        peer.touch(s.touch, t0 + s.at);
        continue;
      }
      int calls = 0;
      EXPECT_EQ(peer.expire(t0 + s.at, [&] { ++calls; }), s.dropped) << s.at.count();
      EXPECT_EQ(calls, s.dropped ? 1 : 0);
    }
  }
}

using LastPeerTicker = svc_test::ServiceFixture;

TEST_F(LastPeerTicker, TickerDropsASilentPeerOnce) {
  h().state<pelno::lan::ServiceSettings>().peer_check_interval = 200ms;
  pelno::lan::touch_last_peer(h(), "10.0.0.2");
  app.clock().advance(61s);
  pelno::lan::peer_timeout_ticker(h());
  // The first tick is taken without a check.
  EXPECT_FALSE(app.host().wait_for("peer-disconnected", 100ms));
  auto ev = app.host().wait_for("peer-disconnected", testsupport::kGenerousWait);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->payload.is_null());
  EXPECT_FALSE(app.host().wait_for_count("peer-disconnected", 2, 500ms));
  pelno::lan::stop_peer_timeout_ticker(h());
}

// Records a peer as last seen `ago` before now on the application's clock.
void touch_ago(testkit::TestApp& app, std::chrono::milliseconds ago) {
  app.handle().state<LastPeer>().touch("10.0.0.2", app.clock().mono_now() - ago);
}

TEST_F(LastPeerTicker, WaitsOnlyWhileAPeerIsRecordedAndDropsOnTheBeat) {
  h().state<pelno::lan::ServiceSettings>().peer_check_interval = 200ms;
  pelno::lan::peer_timeout_ticker(h());
  // Nobody has talked: nothing waits, so nothing wakes the program.
  EXPECT_FALSE(pelno::lan::peer_timeout_armed(h()));
  // 59.7 s of silence: the time-out passes in 0.3 s, and the check after it
  // drops the peer.
  touch_ago(app, 59700ms);
  EXPECT_TRUE(pelno::lan::peer_timeout_armed(h()));
  ASSERT_TRUE(app.host().wait_for("peer-disconnected", testsupport::kGenerousWait));
  EXPECT_FALSE(app.host().wait_for_count("peer-disconnected", 2, 300ms));
  EXPECT_FALSE(h().state<LastPeer>().ip());
  EXPECT_FALSE(pelno::lan::peer_timeout_armed(h()));
  // The next message starts the wait again.
  touch_ago(app, 59900ms);
  EXPECT_TRUE(pelno::lan::peer_timeout_armed(h()));
  EXPECT_TRUE(app.host().wait_for_count("peer-disconnected", 2, testsupport::kGenerousWait));
  pelno::lan::stop_peer_timeout_ticker(h());
}

TEST_F(LastPeerTicker, AFreshMessageMovesTheWait) {
  h().state<pelno::lan::ServiceSettings>().peer_check_interval = 100ms;
  pelno::lan::peer_timeout_ticker(h());
  // The wait is armed for a time-out 1 s away (a margin for a busy machine
  // between this line and the next).
  touch_ago(app, 59000ms);
  // Heard from again before the time-out: the pending check finds the peer
  // present and waits for the new time-out instead.
  pelno::lan::touch_last_peer(h(), "10.0.0.3");
  EXPECT_FALSE(app.host().wait_for("peer-disconnected", 1500ms));
  EXPECT_EQ(h().state<LastPeer>().ip().value_or("none"), "10.0.0.3");
  EXPECT_TRUE(pelno::lan::peer_timeout_armed(h()));
  pelno::lan::stop_peer_timeout_ticker(h());
}

}  // namespace
