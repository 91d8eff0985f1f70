#pragma once
// The service threads of the receive service: how many are alive and how
// many of them are idle (waiting in accept, not handling a connection),
// within their bound. Kept under the service's lock.

namespace pelno::lan {

class WorkerPool {
 public:
  // `resting` threads, all idle, kept while nothing happens; at most
  // `max_threads` in all.
  WorkerPool(unsigned max_threads, unsigned resting)
      : max_(max_threads), resting_(resting), threads_(resting), idle_(resting) {}

  // A thread starts handling connections. True when it was the last idle
  // one and, `may_grow`, the bound leaves room: one more thread is counted
  // (alive and idle) and is to be started now.
  bool start_work(bool may_grow) {
    --idle_;
    if (idle_ != 0 || threads_ >= max_ || !may_grow) return false;
    ++threads_;
    ++idle_;
    return true;
  }
  // The thread is done handling and idle again.
  void end_work() { ++idle_; }
  // `n` idle threads that were counted end, or could not be started.
  void leave(unsigned n = 1) {
    threads_ -= n;
    idle_ -= n;
  }
  // Whether an idle thread beyond those kept resting may end.
  bool may_rest() const { return threads_ > resting_ && idle_ > 1; }
  // No thread beyond those kept resting.
  bool at_rest() const { return threads_ <= resting_; }
  unsigned threads() const { return threads_; }

 private:
  unsigned max_;
  unsigned resting_;
  unsigned threads_;
  unsigned idle_;
};

}  // namespace pelno::lan
