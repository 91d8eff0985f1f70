// The pairing gate: lock-out, the guessing budget and the code compare of
// every route that takes a pairing code.
#include "lan/pairing_gate.hpp"

#include "fw/log.hpp"
#include "fw/text.hpp"
#include "lan/log_target.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"

namespace pelno::lan {

namespace {

using Level = fw::log::Level;

bool within(fw::Clock::MonoTime start, fw::Clock::MonoTime now, std::chrono::milliseconds window) {
  return now <= start || now - start < window;
}

void log_refusal(const fw::AppHandle& app, GateRoute route, std::string_view received) {
  switch (route) {
    case GateRoute::Message:
      peer_log(app, PeerLine::RefusedCode, Level::Warn, "本地消息配对码不匹配，拒绝 (收到: {})",
               received_code_for_log(received));
      break;
    case GateRoute::Offer:
      peer_log(app, PeerLine::RefusedCode, Level::Warn, "接收确认配对码不匹配，拒绝（收到: {}）",
               received_code_for_log(received));
      break;
    case GateRoute::Upload:
      peer_log(app, PeerLine::RefusedCode, Level::Warn, "文件上传配对码不匹配，拒绝（收到: {}）",
               received_code_for_log(received));
      break;
    case GateRoute::Discovery:
      peer_log(app, PeerLine::RefusedCode, Level::Warn, "配对请求配对码不匹配，忽略 (收到: {})",
               fw::log_safe(received));
      break;
  }
}

}  // namespace

bool GuessBudget::spent(fw::Clock::MonoTime now, unsigned limit, std::chrono::milliseconds window) const {
  return open_ && used_ >= limit && within(start_, now, window);
}

void GuessBudget::count(fw::Clock::MonoTime now, std::chrono::milliseconds window) {
  if (!open_ || !within(start_, now, window)) {
    open_ = true;
    start_ = now;
    used_ = 0;
  }
  ++used_;
}

PairingGate::PairingGate() : discovery_(kDiscoveryFailureCapacity) {}

Admission PairingGate::admit(const fw::AppHandle& app, GateRoute route, const std::string& ip,
                             std::string_view received, std::string_view configured) {
  const fw::Clock& clock = app.clock();
  PairFailureRegistry& failures = route == GateRoute::Discovery ? discovery_ : http_;

  // 1. The address's own lock-out: the code is not looked at.
  if (failures.is_ip_locked(clock, ip)) {
    peer_log(app, PeerLine::Locked, Level::Warn, "IP {} 因多次配对码失败被锁定", ip);
    return Admission::Locked;
  }

  // 2. The budget shared by every address that is no paired phone: while
  // it is spent their codes are not compared at all, so guessing from many
  // addresses gains nothing. The compare and the count are one step under
  // the budget's lock, so requests that arrive together cannot overdraw
  // it. Paired phones are always compared.
  bool accepted;
  if (is_paired_mobile(app, ip)) {
    accepted = pair_code_accepted(received, configured);
  } else {
    const auto settings = app.state<GateSettings>();
    std::unique_lock lk(budget_mu_);
    const auto now = clock.mono_now();
    if (budget_.spent(now, settings.guess_budget, settings.guess_window)) {
      lk.unlock();
      peer_log(app, PeerLine::Unchecked, Level::Warn, "配对码错误过多，暂不校验未配对地址的配对码: IP {}", ip);
      return Admission::Unchecked;
    }
    accepted = pair_code_accepted(received, configured);
    if (!accepted) budget_.count(now, settings.guess_window);
  }

  // 3. The outcome for the address.
  if (!accepted) {
    log_refusal(app, route, received);
    failures.record_pair_failure(clock, ip);
    return Admission::Refused;
  }
  failures.reset_pair_failures(ip);
  return Admission::Accepted;
}

PairingGate& pairing_gate(const fw::AppHandle& app) { return app.state<PairingGate>(); }

PairFailureRegistry& pair_failure_registry(const fw::AppHandle& app) { return pairing_gate(app).http_failures(); }

PairFailureRegistry& discovery_failure_registry(const fw::AppHandle& app) {
  return pairing_gate(app).discovery_failures();
}

Admission admit_pair_code(const fw::AppHandle& app, GateRoute route, const std::string& ip, std::string_view received,
                          std::string_view configured) {
  return pairing_gate(app).admit(app, route, ip, received, configured);
}

std::string received_code_for_log(std::string_view code) {
  constexpr size_t kLimit = 64;
  std::string cut(code);
  if (cut.size() > kLimit) {
    size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut = cut.substr(0, end) + "…";
  }
  return fw::Json(cut).dump(-1, ' ', false, fw::Json::error_handler_t::replace);
}

}  // namespace pelno::lan
