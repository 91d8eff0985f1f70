#pragma once
// Stand-ins for the program's view of the outside world: a clock that tests
// move forward, scripted random words and an environment of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fw/seams.hpp"

namespace testkit {

// The system clock plus an offset that tests move forward: time goes on
// as usual (so real waits still work) and advance() jumps ahead at once,
// both for the wall clock and the monotonic one.
class ManualClock final : public fw::Clock {
 public:
  int64_t unix_millis() const override;
  MonoTime mono_now() const override;
  void advance(std::chrono::milliseconds d);

 private:
  std::atomic<int64_t> offset_ms_{0};
};

// Hands out the given words in order, then falls back to the system source.
class SequenceRandom final : public fw::Random {
 public:
  explicit SequenceRandom(std::vector<uint32_t> words = {});
  void push(std::vector<uint32_t> words);
  uint32_t next_u32() override;

 private:
  std::mutex mu_;
  std::deque<uint32_t> words_;
  fw::SystemRandom fallback_;
};

class MapEnv final : public fw::Env {
 public:
  explicit MapEnv(std::map<std::string, std::string> vars = {});
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, std::string value);
  void unset(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;
};

}  // namespace testkit
