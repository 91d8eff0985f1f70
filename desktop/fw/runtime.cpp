#include "fw/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <vector>

#include "fw/log.hpp"

namespace fw {

// ---- elastic pool ----

struct ElasticPool::State {
  std::string name;
  std::chrono::milliseconds idle_retire;
  std::mutex mu;
  std::condition_variable cv;       // work or stop
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stop = false;
};

namespace {

thread_local const void* t_current_pool = nullptr;

void run_job(const std::string& pool, std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::error(kLogTarget, "{} task failed: {}", pool, e.what());
  } catch (...) {
    log::error(kLogTarget, "{} task failed", pool);
  }
}

}  // namespace

ElasticPool::ElasticPool(std::string name, std::chrono::milliseconds idle_retire) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->idle_retire = idle_retire;
}

ElasticPool::~ElasticPool() {
  // When the last owner lets go from inside one of the pool's own jobs, that
  // thread cannot wait for itself: it is counted out and ends on its own
  // once its job returns (it keeps the shared state alive).
  const size_t self = (t_current_pool == st_.get()) ? 1 : 0;
  std::unique_lock lk(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  st_->done_cv.wait(lk, [&] { return st_->threads <= self; });
}

void ElasticPool::submit(std::function<void()> job) {
  std::unique_lock lk(st_->mu);
  st_->queue.push_back(std::move(job));
  if (st_->idle >= st_->queue.size()) {
    // Woken after the lock is let go: woken under it, the thread would at
    // once block on the lock again and have to be woken a second time.
    lk.unlock();
    st_->cv.notify_one();
    return;
  }
  // No idle thread for this job: start one, so jobs that block never hold
  // back the others. The thread keeps the shared state alive by itself.
  st_->threads++;
  try {
    start_thread(st_);
  } catch (...) {
    // No thread to be had (the system's limit): the job is taken back (and
    // let go outside the lock) and the caller hears of it; the count stays
    // true, so the pool's end never waits for a thread that does not exist.
    st_->threads--;
    auto taken_back = std::move(st_->queue.back());
    st_->queue.pop_back();
    lk.unlock();
    throw;
  }
}

void ElasticPool::start_thread(const std::shared_ptr<State>& state) {
  std::thread([st = state] {
    t_current_pool = st.get();
    std::unique_lock lk(st->mu);
    for (;;) {
      if (!st->queue.empty()) {
        auto next = std::move(st->queue.front());
        st->queue.pop_front();
        lk.unlock();
        run_job(st->name, next);
        next = nullptr;
        lk.lock();
        continue;
      }
      if (st->stop) break;
      st->idle++;
      bool woke = st->cv.wait_for(lk, st->idle_retire, [&] { return !st->queue.empty() || st->stop; });
      st->idle--;
      if (!woke) break;  // idle too long: retire
    }
    st->threads--;
    st->done_cv.notify_all();
  }).detach();
}

size_t ElasticPool::thread_count() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

// ---- timers ----

struct Runtime::Timers {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  Timers() : thread([this] { io.run(); }) {}
  ~Timers() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

Runtime::Runtime()
    : tasks_(std::make_unique<ElasticPool>("runtime")),
      blocking_(std::make_unique<ElasticPool>("blocking")),
      timers_(std::make_unique<Timers>()) {}

Runtime::~Runtime() {
  timers_.reset();
  tasks_.reset();
  blocking_.reset();
}

void Runtime::spawn(std::function<void()> task) { tasks_->submit(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

TimerHandle Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(timers_->io, delay);
  ElasticPool* pool = tasks_.get();
  timer->async_wait([timer, cancelled, pool, fn = std::move(fn)](const std::error_code& ec) mutable {
    if (ec || cancelled->load()) return;
    try {
      pool->submit([cancelled, fn = std::move(fn)] {
        if (!cancelled->load()) fn();
      });
    } catch (const std::exception& e) {  // never out of the timer thread
      log::error(kLogTarget, "timer task could not start: {}", e.what());
    }
  });
  return TimerHandle(cancelled);
}

// ---- fair lock ----

void FifoMutex::lock() {
  std::unique_lock lk(mu_);
  if (!held_) {
    held_ = true;
    return;
  }
  bool mine = false;
  // Called by the unlocking thread without mu_; sets the flag under it, so
  // this frame cannot end before the notification is done.
  waiters_.push_back([this, &mine] {
    std::lock_guard g(mu_);
    mine = true;
    cv_.notify_all();
    return true;
  });
  cv_.wait(lk, [&] { return mine; });
}

bool FifoMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void FifoMutex::lock_then_spawn(Runtime& rt, std::function<void()> task) {
  Resume resume = [&rt, task = std::move(task)]() mutable {
    try {
      rt.spawn(std::move(task));
      return true;
    } catch (const std::exception& e) {
      log::error(kLogTarget, "a task waiting for its turn could not start: {}", e.what());
      return false;
    }
  };
  {
    std::lock_guard lk(mu_);
    if (held_) {
      waiters_.push_back(std::move(resume));
      return;
    }
    held_ = true;
  }
  grant(std::move(resume));
}

void FifoMutex::grant(Resume resume) {
  // A turn that cannot be handed over passes on at once; a loop, not a
  // recursion, however many fail in a row.
  while (!resume()) {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    resume = std::move(waiters_.front());
    waiters_.pop_front();
  }
}

size_t FifoMutex::queued() const {
  std::lock_guard lk(mu_);
  return waiters_.size() + (held_ ? 1 : 0);
}

void FifoMutex::unlock() {
  Resume next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  grant(std::move(next));
}

}  // namespace fw
