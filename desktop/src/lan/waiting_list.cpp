#include "lan/waiting_list.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "lan/http.hpp"

namespace pelno::lan {

namespace {

// Whether the peer of a connection that was never read has gone: it reset
// the connection, or closed its side (the end is seen behind the bytes it
// sent before it). Its request is then not served: the phone has given up
// and may send it again. Only a request that has no declared length, whose
// body ends where the peer closes its side, still counts when it is there
// whole.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  if (!(p.revents & POLLRDHUP)) return false;
  char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return true;
  const std::string_view held(buf, static_cast<size_t>(n));
  const auto end = held.find("\r\n\r\n");
  if (end == std::string_view::npos) return true;
  const auto req = parse_head(RawHead{std::string(held.substr(0, end)), {}});
  return !req || declared_length(req->headers).has_value();
}

}  // namespace

void refuse_connection(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

void WaitingList::push(Queue& q, Waiting w) {
  ++of_ip_[w.ip];
  q.push_back(std::move(w));
  count_.store(total());
}

void WaitingList::pop(Queue& q, Queue::iterator it) {
  if (auto c = of_ip_.find(it->ip); c != of_ip_.end() && --c->second == 0) of_ip_.erase(c);
  q.erase(it);
  count_.store(total());
}

unsigned WaitingList::held_by(const std::string& ip) const {
  auto it = of_ip_.find(ip);
  return it == of_ip_.end() ? 0 : it->second;
}

void WaitingList::drop_stale(fw::Clock::MonoTime now, bool all) {
  for (auto* q : {&paired_, &strangers_}) {
    for (auto it = q->begin(); it != q->end();) {
      const bool expired = now - it->since > max_wait_;
      if (expired || peer_gone(it->fd)) {
        refuse_connection(it->fd);
        const auto at = it - q->begin();
        pop(*q, it);
        it = q->begin() + at;
        continue;
      }
      if (!all) break;
      ++it;
    }
  }
}

void WaitingList::close_all() {
  for (auto* q : {&strangers_, &paired_}) {
    for (const auto& w : *q) ::close(w.fd);
    q->clear();
  }
  of_ip_.clear();
  count_.store(0);
}

}  // namespace pelno::lan
