// The pairing-code rule and the lock-out table, on a clock set by hand.
#include <gtest/gtest.h>

#include "lan/lockout.hpp"

namespace {

using namespace std::chrono_literals;
using pelno::lan::pair_code_accepted;
using pelno::lan::PairFailureRegistry;

class SetClock final : public fw::Clock {
 public:
  // The wall clock stands still, so in these tests a lock can run out only through mono_now().
  int64_t unix_millis() const override { return 0; }
  // Time 0 of a test lies one hour after the zero of MonoTime, so looking back 300 s from it does
  // not go below zero.
  MonoTime mono_now() const override { return MonoTime{} + std::chrono::hours(1) + now_; }
  // Sets the time counted from the start of the test; it does not add to the time set before.
  void at(std::chrono::milliseconds t) { now_ = t; }

 private:
  std::chrono::milliseconds now_{0};
};

// Events at given times: 'F' a wrong code, 'R' a right code; checks the
// lock state right after each.
struct Step {
  std::chrono::milliseconds at;
  char what;  // 'F' failure, 'R' reset, '?' only look
  bool locked_after;
};

// Each call starts with an empty registry, so sequences in one test do not affect each other. The
// lock is looked at after the step's event and at the same time, so the fifth failure must already
// show as locked.
void run_steps(const std::vector<Step>& steps) {
  SetClock clock;
  PairFailureRegistry reg;
  for (const auto& s : steps) {
    clock.at(s.at);
    if (s.what == 'F') reg.record_pair_failure(clock, "10.0.0.2");
    if (s.what == 'R') reg.reset_pair_failures("10.0.0.2");
    EXPECT_EQ(reg.is_ip_locked(clock, "10.0.0.2"), s.locked_after) << "at " << s.at.count() << " ms";
  }
  EXPECT_FALSE(reg.is_ip_locked(clock, "10.0.0.3")) << "other addresses are never touched";
}

TEST(LockoutRegistry, FiveWrongCodesWithin300sLockUntil300sAfterTheFirst) {
  // The fifth failure at 40 s locks, but the 300 s run from the first one at 0 s: still locked at
  // 299.9 s, free at exactly 300 s. The last step resets an address whose lock has run out.
  run_steps({{0s, 'F', false},
             {10s, 'F', false},
             {20s, 'F', false},
             {30s, 'F', false},
             {40s, 'F', true},
             {299900ms, '?', true},
             {300s, '?', false},
             {300s, 'R', false}});
}

TEST(LockoutRegistry, WindowsAndResets) {
  SCOPED_TRACE("a right code removes the entry: the next failure starts at 1");
  // Four failures are wiped at 4 s. Counting again from 5 s, the fifth failure is the one at 9 s;
  // had the old ones been kept, 5 s would have locked.
  run_steps({{0s, 'F', false},
             {1s, 'F', false},
             {2s, 'F', false},
             {3s, 'F', false},
             {4s, 'R', false},
             {5s, 'F', false},
             {6s, 'F', false},
             {7s, 'F', false},
             {8s, 'F', false},
             {9s, 'F', true}});
  SCOPED_TRACE("failures 300 s apart never lock");
  // A failure exactly 300 s after the window's start falls outside it, so each one here opens a
  // new window with a count of 1.
  run_steps({{0s, 'F', false}, {300s, 'F', false}, {600s, 'F', false}, {900s, 'F', false}, {1200s, 'F', false}});
  SCOPED_TRACE("0 s and 299 s share a window; 300 s after its start opens a new one");
  // The window is fixed to its first failure and does not slide. The five failures from 299 s to
  // 303 s lie within 5 s, yet 303 s does not lock, because the one at 299 s belongs to the old
  // window. The new one counts 300 s to 304 s.
  run_steps({{0s, 'F', false},
             {299s, 'F', false},
             {300s, 'F', false},
             {301s, 'F', false},
             {302s, 'F', false},
             {303s, 'F', false},
             {304s, 'F', true}});
}

TEST(LockoutRegistry, ExpiredEntriesArePruned) {
  SetClock clock;
  PairFailureRegistry reg;
  for (int i = 0; i < 50; ++i) reg.record_pair_failure(clock, "10.0.1." + std::to_string(i));
  EXPECT_EQ(reg.size(), 50u);
  clock.at(301s);
  // Recording a failure is what clears out old entries: at 301 s all 50 windows are over, so only
  // the new address is left.
  reg.record_pair_failure(clock, "10.0.2.1");
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg.is_ip_locked(clock, "10.0.1.1"));
}

TEST(LockoutRegistry, AFullTableMakesRoomWithoutLosingLocks) {
  SetClock clock;
  // Room for three addresses, to reach the full table quickly.
  PairFailureRegistry reg(3);
  for (int i = 0; i < 5; ++i) reg.record_pair_failure(clock, "10.0.0.1");  // locked
  clock.at(1s);
  reg.record_pair_failure(clock, "10.0.0.2");
  clock.at(2s);
  reg.record_pair_failure(clock, "10.0.0.3");
  // A new address takes the place of the oldest one that is not locked.
  clock.at(3s);
  // The table holds .1 (locked), .2 (since 1 s) and .3 (since 2 s). Although .1 is the oldest it
  // is locked, so .2 has to go.
  reg.record_pair_failure(clock, "10.0.0.4");
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_TRUE(reg.is_ip_locked(clock, "10.0.0.1"));
  // Every address locked: the lock that began first, and so ends first,
  // makes room.
  for (int i = 1; i < 5; ++i) reg.record_pair_failure(clock, "10.0.0.3");
  for (int i = 1; i < 5; ++i) reg.record_pair_failure(clock, "10.0.0.4");
  // The windows began at 0 s, 2 s and 3 s, so .1 makes room although its lock has not run out.
  reg.record_pair_failure(clock, "10.0.0.5");
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_FALSE(reg.is_ip_locked(clock, "10.0.0.1"));
  EXPECT_TRUE(reg.is_ip_locked(clock, "10.0.0.3"));
  EXPECT_TRUE(reg.is_ip_locked(clock, "10.0.0.4"));
}

TEST(LockoutRegistry, PairCodeRule) {
  // The codes must match exactly, without trimming. An empty configured code accepts nothing, not
  // even an empty received one.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"123456", "123456", true},   {"123457", "123456", false},  {"12345", "123456", false},
      {"1234567", "123456", false}, {" 123456", "123456", false}, {"", "", false},
      {"123456", "", false},
  };
  for (const auto& [received, configured, want] : cases)
    EXPECT_EQ(pair_code_accepted(received, configured), want) << received << " vs " << configured;
}

}  // namespace
