#pragma once
// The asynchronous run time: tasks, blocking work, timers, one-shot
// channels and a fair lock.
//
// Tasks are plain functions run on an elastic pool: a task that has to
// wait (for a playback signal, for the user's answer to an offer) simply
// blocks its thread, and the pool starts another thread whenever no idle
// one is left, so waiting tasks can never starve the others. Idle threads
// retire after a while. Timers run on one asio io_context thread and hand
// their callbacks to the task pool. A queue of tasks that take turns (one
// utterance after another) waits in the fair lock instead, as queued
// continuations that hold no thread until their turn comes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace fw {

class ElasticPool {
 public:
  explicit ElasticPool(std::string name, std::chrono::milliseconds idle_retire = std::chrono::seconds(30));
  ~ElasticPool();  // runs what is queued, then joins every thread
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void submit(std::function<void()> job);
  size_t thread_count() const;

 private:
  struct State;
  static void start_thread(const std::shared_ptr<State>& state);
  std::shared_ptr<State> st_;
};

class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  // The callback will not run once this returns (unless it already began).
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task. Nobody waits for it; an exception it throws is logged.
  void spawn(std::function<void()> task);
  // Starts blocking work (a child process, file look-ups).
  void spawn_blocking(std::function<void()> job);
  // Runs `job` on the blocking pool and waits for its result.
  template <class F>
  auto run_blocking(F job) -> decltype(job());

  // Runs `fn` as a task once `delay` has passed, unless cancelled first.
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  struct Timers;
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> blocking_;
  std::unique_ptr<Timers> timers_;
};

// One value, sent at most once. The receiver learns whether the value came,
// the sender was dropped without sending, or the wait timed out.
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // sender gone (after sending or without)
};

enum class RecvStatus { Value, Closed, Timeout };

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&& o) noexcept : st_(std::move(o.st_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Sends the value; false when already used or the receiver is gone.
  bool send(T value) {
    if (!st_) return false;
    bool receiver_alive = st_.use_count() > 1;
    {
      std::lock_guard lk(st_->mu);
      st_->value = std::move(value);
      st_->closed = true;
    }
    st_->cv.notify_all();
    st_.reset();
    return receiver_alive;
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  void close() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
    }
    st_->cv.notify_all();
    st_.reset();
  }
  std::shared_ptr<OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> st) : st_(std::move(st)) {}

  // Waits until the value arrives, the sender is dropped or `timeout` passes.
  RecvStatus wait_for(std::chrono::milliseconds timeout, T* out = nullptr) {
    std::unique_lock lk(st_->mu);
    bool done = st_->cv.wait_for(lk, timeout, [&] { return st_->closed; });
    if (!done) return RecvStatus::Timeout;
    if (!st_->value) return RecvStatus::Closed;
    if (out) *out = *st_->value;
    return RecvStatus::Value;
  }
  RecvStatus wait(T* out = nullptr) {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->closed; });
    if (!st_->value) return RecvStatus::Closed;
    if (out) *out = *st_->value;
    return RecvStatus::Value;
  }

 private:
  std::shared_ptr<OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// A lock that serves its waiters strictly in arrival order. A waiter is
// either a thread blocked in lock() or a task queued by lock_then_spawn(),
// which holds no thread while it waits: its turn starts it on the run time.
class FifoMutex {
 public:
  void lock();    // takes its place at once, then waits for its turn
  void unlock();  // hands the lock to the first waiter, if any
  bool try_lock();
  // Takes a place in the queue and returns at once. When the turn comes,
  // `task` is started on `rt` holding the lock; it must call unlock() when
  // done (an exception it throws releases nothing, so guard the turn).
  void lock_then_spawn(Runtime& rt, std::function<void()> task);
  // Callers that hold the lock or wait for it.
  size_t queued() const;

 private:
  // Hands the turn over; false when that could not be done (the task
  // could not be started), so the turn goes to the next waiter.
  using Resume = std::function<bool()>;
  void grant(Resume resume);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<Resume> waiters_;
};

// Releases a FifoMutex turn when it goes out of scope.
class FifoTurn {
 public:
  explicit FifoTurn(FifoMutex& mu) : mu_(&mu) {}
  ~FifoTurn() { release(); }
  FifoTurn(const FifoTurn&) = delete;
  FifoTurn& operator=(const FifoTurn&) = delete;
  void release() {
    if (mu_) std::exchange(mu_, nullptr)->unlock();
  }

 private:
  FifoMutex* mu_;
};

template <class F>
auto Runtime::run_blocking(F job) -> decltype(job()) {
  using R = decltype(job());
  auto [tx, rx] = oneshot<std::shared_ptr<R>>();
  auto sender = std::make_shared<OneShotSender<std::shared_ptr<R>>>(std::move(tx));
  auto failure_slot = std::make_shared<std::exception_ptr>();
  // The job holds the only sender: if it throws, dropping the sender closes
  // the channel and the wait below ends.
  spawn_blocking([sender = std::move(sender), failure_slot, job = std::move(job)]() mutable {
    try {
      sender->send(std::make_shared<R>(job()));
    } catch (...) {
      *failure_slot = std::current_exception();
      *sender = OneShotSender<std::shared_ptr<R>>();  // closes the channel
    }
  });
  std::shared_ptr<R> out;
  rx.wait(&out);
  if (!out) {
    if (*failure_slot) std::rethrow_exception(*failure_slot);
    throw std::runtime_error("blocking job ended without a result");
  }
  return std::move(*out);
}

}  // namespace fw
