#pragma once
// The last phone that delivered something, forgotten after 60 s of silence.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "fw/app.hpp"

namespace pelno::lan {

void touch_last_peer(const fw::AppHandle& app, const std::string& ip);
void check_peer_timeout(const fw::AppHandle& app);

// The record behind the two calls above (one per application).
class LastPeer {
 public:
  // A peer counts as gone only when strictly more than this has passed.
  static constexpr std::chrono::seconds kTimeout{60};

  void touch(const std::string& ip, fw::Clock::MonoTime now);
  // When a peer is set and silent for more than the time-out: forgets it
  // and calls `on_gone` (still under the lock, so a touch in between is
  // never lost). True when it did.
  bool expire(fw::Clock::MonoTime now, const std::function<void()>& on_gone);
  std::optional<std::string> ip();
  // The last moment the current peer still counts as present (a check
  // strictly after it drops the peer); none without a peer.
  std::optional<fw::Clock::MonoTime> deadline();
  // Called after every touch, outside the lock, so whoever waits for the
  // time-out can move its wait; empty to stop.
  void on_touch(std::function<void()> fn);

 private:
  std::mutex mu_;
  fw::Clock::MonoTime seen_{};
  std::optional<std::string> ip_;
  std::function<void()> on_touch_;
};

}  // namespace pelno::lan
