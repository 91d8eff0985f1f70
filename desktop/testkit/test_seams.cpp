/*
 * Lets tests steer time, random words and environment variables while other threads read them. The
 * clock uses an atomic offset; the word queue and the variable map are each guarded by a mutex.
 */
#include "testkit/test_seams.hpp"

namespace testkit {

int64_t ManualClock::unix_millis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + offset_ms_.load();
}

fw::Clock::MonoTime ManualClock::mono_now() const {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load());
}

// Moves later readings of both clocks by the same amount, but wakes nobody: a thread already
// asleep in a real wait sleeps on.
void ManualClock::advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

SequenceRandom::SequenceRandom(std::vector<uint32_t> words) : words_(words.begin(), words.end()) {}

void SequenceRandom::push(std::vector<uint32_t> words) {
  std::lock_guard lk(mu_);
  words_.insert(words_.end(), words.begin(), words.end());
}

uint32_t SequenceRandom::next_u32() {
  {
    std::lock_guard lk(mu_);
    if (!words_.empty()) {
      uint32_t v = words_.front();
      words_.pop_front();
      return v;
    }
  }
  // Reached once the scripted words are used up, with the lock already released. Words pushed
  // later are handed out first again.
  return fallback_.next_u32();
}

MapEnv::MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

std::optional<std::string> MapEnv::get(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = vars_.find(name);
  // A variable set to an empty text is still found; only an absent one gives nullopt.
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnv::set(const std::string& name, std::string value) {
  std::lock_guard lk(mu_);
  vars_[name] = std::move(value);
}

void MapEnv::unset(const std::string& name) {
  std::lock_guard lk(mu_);
  vars_.erase(name);
}

}  // namespace testkit
