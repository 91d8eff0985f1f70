/*
 * Remembers one address and when it was last heard from, both under one mutex. A touch refreshes
 * the pair; the timeout check clears the address and emits the event, so one silence is reported
 * once.
 */
#include "lan/last_peer.hpp"

namespace pelno::lan {

void LastPeer::touch(const std::string& ip, fw::Clock::MonoTime now) {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    seen_ = now;
    ip_ = ip;
    notify = on_touch_;
  }
  if (notify) notify();
}

std::optional<fw::Clock::MonoTime> LastPeer::deadline() {
  std::lock_guard lk(mu_);
  if (!ip_) return std::nullopt;
  return seen_ + kTimeout;
}

void LastPeer::on_touch(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_touch_ = std::move(fn);
}

bool LastPeer::expire(fw::Clock::MonoTime now, const std::function<void()>& on_gone) {
  std::lock_guard lk(mu_);
  // Exactly 60 s of silence still counts as present, and so does a reading at or before seen_.
  if (!ip_ || now <= seen_ || now - seen_ <= kTimeout) return false;
  ip_.reset();
  // mu_ is held and not recursive, so on_gone must not call back into this object.
  if (on_gone) on_gone();
  return true;
}

std::optional<std::string> LastPeer::ip() {
  std::lock_guard lk(mu_);
  return ip_;
}

void touch_last_peer(const fw::AppHandle& app, const std::string& ip) {
  app.state<LastPeer>().touch(ip, app.clock().mono_now());
}

void check_peer_timeout(const fw::AppHandle& app) {
  app.state<LastPeer>().expire(app.clock().mono_now(), [&] { app.emit("peer-disconnected", fw::Json()); });
}

}  // namespace pelno::lan
