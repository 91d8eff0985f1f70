#pragma once
// Pairing-code check and the lock-out of addresses that guess: five wrong
// codes within 300 s lock the address until 300 s after the first.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "fw/app.hpp"

namespace pelno::lan {

class PairFailureRegistry {
 public:
  // A table of at most `capacity` addresses: a new address that finds it
  // full first takes the place of one that is not locked out (the oldest),
  // and only when every address is locked out that of the oldest lock.
  explicit PairFailureRegistry(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  bool is_ip_locked(const fw::Clock& clock, const std::string& ip);
  void record_pair_failure(const fw::Clock& clock, const std::string& ip);
  void reset_pair_failures(const std::string& ip);
  size_t size();

  static constexpr unsigned kThreshold = 5;
  static constexpr std::chrono::seconds kWindow{300};

 private:
  // Drops the entries whose window has passed: such an entry acts exactly
  // like a missing one, so the table holds only live windows. Unless
  // `force`d, at most once a second.
  void prune(fw::Clock::MonoTime now, bool force);
  // Makes room for one more address in a full table.
  void evict_one(fw::Clock::MonoTime now);

  struct Entry {
    unsigned count = 0;
    fw::Clock::MonoTime window_start;
  };
  size_t capacity_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  fw::Clock::MonoTime last_prune_{};
};

// True only when the configured code is not empty and equals the received
// code byte for byte (compared in constant time).
bool pair_code_accepted(std::string_view received, std::string_view configured);

}  // namespace pelno::lan
