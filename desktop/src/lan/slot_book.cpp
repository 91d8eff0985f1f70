#include "lan/slot_book.hpp"

#include <sys/socket.h>

#include <utility>

namespace pelno::lan {

namespace {

// Whether bytes from the peer wait in the socket, unread by its thread.
bool bytes_waiting(const SlotBook::Slot& s) {
  char b;
  return ::recv(s.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

SlotBook::SlotBook(unsigned max_connections, unsigned max_paired_over_cap, std::chrono::milliseconds reclaim_grace)
    : max_connections_(max_connections), max_paired_over_cap_(max_paired_over_cap), reclaim_grace_(reclaim_grace) {}

uint64_t SlotBook::take(int fd, const std::string& ip, bool protected_) {
  const uint64_t id = next_++;
  ++slots_of_ip_[ip];
  slots_.emplace(id, Slot{fd, ip, std::chrono::steady_clock::now(), protected_});
  return id;
}

void SlotBook::erase(std::map<uint64_t, Slot>::iterator it) {
  if (auto c = slots_of_ip_.find(it->second.ip); c != slots_of_ip_.end() && --c->second == 0) slots_of_ip_.erase(c);
  slots_.erase(it);
}

void SlotBook::release(uint64_t id) {
  if (auto it = slots_.find(id); it != slots_.end()) erase(it);
}

SlotBook::Slot* SlotBook::find(uint64_t id) {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

unsigned SlotBook::held_by(const std::string& ip) const {
  auto it = slots_of_ip_.find(ip);
  return it == slots_of_ip_.end() ? 0 : it->second;
}

// Makes room for one more connection. Only a connection that keeps the
// service waiting may go: an idle one, or one whose thread waits for the
// rest of its request. Never a paired phone's or one whose code was
// accepted, one whose bytes wait unread (the service is the slow one
// then), or one younger than the grace (a request simply still arriving).
// Of those it closes one of the address holding the most slots, an idle
// one before one that is sending, the oldest first. Answers whether one
// was closed.
bool SlotBook::reclaim(std::chrono::steady_clock::time_point now) {
  auto best = slots_.end();
  unsigned best_count = 0;
  bool best_idle = false;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    const Slot& s = it->second;
    if (s.protected_ || now - s.since < reclaim_grace_) continue;
    const bool is_idle = !s.received;
    if (!is_idle && !s.waiting) continue;
    unsigned count = held_by(s.ip);
    // The map runs oldest first, so an earlier equal stays the choice.
    if (best != slots_.end() && !(count > best_count || (count == best_count && is_idle && !best_idle))) continue;
    // Bytes waiting unread: the service is the slow one, also when the
    // thread still counts as waiting because it has only just woken for
    // them and not yet taken the lock to say so. (Asked last: it is a
    // call to the system.)
    if (bytes_waiting(s)) continue;
    best = it;
    best_count = count;
    best_idle = is_idle;
  }
  if (best == slots_.end()) return false;
  ::shutdown(best->second.fd, SHUT_RDWR);
  erase(best);
  return true;
}

bool SlotBook::room_for_one(bool& reclaimed) {
  if (slots_.size() < max_connections_) return true;
  reclaimed = reclaim(std::chrono::steady_clock::now());
  return reclaimed;
}

bool SlotBook::room_for_paired(bool& reclaimed) {
  return room_for_one(reclaimed) || slots_.size() < max_connections_ + max_paired_over_cap_;
}

}  // namespace pelno::lan
