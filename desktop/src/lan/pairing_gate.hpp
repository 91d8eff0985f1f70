#pragma once
// The pairing gate: the one place where a received pairing code is let in
// or refused, for the message, offer and upload routes and for discovery.
// In order it applies the lock-out of the sender's address, the budget of
// wrong codes shared by all addresses that are not paired phones, and the
// code itself; it logs the refusals, counts the failures and forgets them
// on success.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "lan/lockout.hpp"

namespace pelno::lan {

// Who asks; each refuses a wrong code in its own words.
enum class GateRoute { Message, Offer, Upload, Discovery };

enum class Admission {
  Accepted,
  Locked,     // the address is locked out: 429 (discovery: no answer)
  Unchecked,  // the budget is spent and the address is no paired phone: 429
  Refused,    // a wrong code: 403 (discovery: no answer)
};

// Limits of the gate, kept per application in app.state<GateSettings>();
// tests change them before the first request.
struct GateSettings {
  // Wrong codes that addresses which are not paired phones may send, all
  // together, per window; once spent, their codes are not compared until
  // the window that began with the first of them has passed.
  unsigned guess_budget = 10;
  std::chrono::milliseconds guess_window{60000};
};

// Addresses the discovery lock-out table holds at most.
inline constexpr size_t kDiscoveryFailureCapacity = 4096;

// A fixed window of wrong codes: it opens with the first wrong code after
// the last window has passed and is spent once it holds `limit`.
class GuessBudget {
 public:
  bool spent(fw::Clock::MonoTime now, unsigned limit, std::chrono::milliseconds window) const;
  void count(fw::Clock::MonoTime now, std::chrono::milliseconds window);

 private:
  bool open_ = false;
  fw::Clock::MonoTime start_{};
  unsigned used_ = 0;
};

// The gate of one application. The HTTP routes share one lock-out table
// (five wrong codes in 300 s); discovery, whose source addresses are
// cheap to forge, keeps its own, bounded one.
class PairingGate {
 public:
  PairingGate();

  Admission admit(const fw::AppHandle& app, GateRoute route, const std::string& ip, std::string_view received,
                  std::string_view configured);

  PairFailureRegistry& http_failures() { return http_; }
  PairFailureRegistry& discovery_failures() { return discovery_; }

 private:
  PairFailureRegistry http_;
  PairFailureRegistry discovery_;
  std::mutex budget_mu_;
  GuessBudget budget_;
};

PairingGate& pairing_gate(const fw::AppHandle& app);
// The lock-out tables of the HTTP routes and of discovery.
PairFailureRegistry& pair_failure_registry(const fw::AppHandle& app);
PairFailureRegistry& discovery_failure_registry(const fw::AppHandle& app);

// Checks the code `received` from `ip` for `route` against the configured
// one (see PairingGate).
Admission admit_pair_code(const fw::AppHandle& app, GateRoute route, const std::string& ip, std::string_view received,
                          std::string_view configured);

// A received pairing code for a refusal line: cut to 64 bytes (without
// splitting a UTF-8 sequence, "…" marking the cut) and quoted.
std::string received_code_for_log(std::string_view code);

}  // namespace pelno::lan
