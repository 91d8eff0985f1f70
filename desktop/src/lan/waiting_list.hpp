#pragma once
// The connections that wait for a slot of the receive service: accepted,
// not read, in the order they came, each with the time it came (by the
// application's clock). Paired phones' connections wait in a list of their
// own that goes first. Kept under the service's lock; the count may be
// read without it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "fw/seams.hpp"

namespace pelno::lan {

// Closes a connection that is not taken in, at once and without reading
// it: a reset, so that nothing of it lingers on this side.
void refuse_connection(int fd);

class WaitingList {
 public:
  struct Waiting {
    int fd;
    std::string ip;
    fw::Clock::MonoTime since;
  };
  using Queue = std::deque<Waiting>;

  // At most `max_waiting` in each list; one that has waited longer than
  // `max_wait` is no more served.
  WaitingList(unsigned max_waiting, std::chrono::milliseconds max_wait)
      : max_waiting_(max_waiting), max_wait_(max_wait) {}
  WaitingList(const WaitingList&) = delete;
  WaitingList& operator=(const WaitingList&) = delete;

  Queue& strangers() { return strangers_; }
  Queue& paired() { return paired_; }
  bool full(const Queue& q) const { return q.size() >= max_waiting_; }

  void push(Queue& q, Waiting w);
  void pop(Queue& q, Queue::iterator it);
  // Waiting in both lists; count() may be read without the lock.
  size_t total() const { return strangers_.size() + paired_.size(); }
  size_t count() const { return count_.load(); }
  unsigned held_by(const std::string& ip) const;

  // Drops the waiting connections that may no more be served: those that
  // have waited longer than a phone waits for its answer (reset) and those
  // whose peer has gone. Only the oldest of each list is looked at, unless
  // `all`.
  void drop_stale(fw::Clock::MonoTime now, bool all);
  // Closes every waiting connection.
  void close_all();

 private:
  unsigned max_waiting_;
  std::chrono::milliseconds max_wait_;
  Queue strangers_;
  Queue paired_;
  std::map<std::string, unsigned> of_ip_;
  std::atomic<size_t> count_{0};
};

}  // namespace pelno::lan
