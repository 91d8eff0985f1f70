#include "lan/lockout.hpp"

namespace pelno::lan {

namespace {

// True while fewer than 300 whole seconds have passed since `start`; a
// reading before the start counts as no time passed.
bool within_window(fw::Clock::MonoTime start, fw::Clock::MonoTime now) {
  if (now <= start) return true;
  return now - start < PairFailureRegistry::kWindow;
}

}  // namespace

bool PairFailureRegistry::is_ip_locked(const fw::Clock& clock, const std::string& ip) {
  auto now = clock.mono_now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(ip);
  return it != entries_.end() && it->second.count >= kThreshold && within_window(it->second.window_start, now);
}

void PairFailureRegistry::record_pair_failure(const fw::Clock& clock, const std::string& ip) {
  auto now = clock.mono_now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    prune(now, false);
    if (entries_.size() >= capacity_) {
      prune(now, true);
      if (entries_.size() >= capacity_) evict_one(now);
    }
    it = entries_.emplace(ip, Entry{0, now}).first;
  }
  Entry& e = it->second;
  if (within_window(e.window_start, now)) {
    if (e.count < UINT32_MAX) e.count++;
  } else {
    e = Entry{1, now};
  }
}

void PairFailureRegistry::reset_pair_failures(const std::string& ip) {
  std::lock_guard lk(mu_);
  entries_.erase(ip);
}

size_t PairFailureRegistry::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void PairFailureRegistry::prune(fw::Clock::MonoTime now, bool force) {
  // A sweep at most once a second keeps a burst of new addresses cheap.
  if (!force && !entries_.empty() && now > last_prune_ && now - last_prune_ < std::chrono::seconds(1)) return;
  last_prune_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (within_window(it->second.window_start, now))
      ++it;
    else
      it = entries_.erase(it);
  }
}

void PairFailureRegistry::evict_one(fw::Clock::MonoTime now) {
  // Forged source addresses must not be able to wipe a real lock-out.
  auto victim = entries_.end();
  bool victim_locked = true;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const bool locked = it->second.count >= kThreshold && within_window(it->second.window_start, now);
    if (victim == entries_.end() || (victim_locked && !locked) ||
        (locked == victim_locked && it->second.window_start < victim->second.window_start)) {
      victim = it;
      victim_locked = locked;
    }
  }
  if (victim != entries_.end()) entries_.erase(victim);
}

bool pair_code_accepted(std::string_view received, std::string_view configured) {
  if (configured.empty() || received.size() != configured.size()) return false;
  // Every byte is looked at whatever the first difference: the time taken
  // tells nothing about how much of a guess was right.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < configured.size(); ++i) diff = diff | static_cast<unsigned char>(received[i] ^ configured[i]);
  return diff == 0;
}

}  // namespace pelno::lan
