#include "fw/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fw/log.hpp"
#include "support/wait.hpp"
#include "testkit/threads.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A count that a test can wait on with a time limit.
class Counter {
 public:
  // Notifies under the lock: a waiter that sees the count may destroy the
  // counter at once, so nothing of it may be touched after the unlock.
  void add() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool wait_for(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Runtime, WaitingTasksNeverStarveOthers) {
  constexpr int kWaiters = 64;
  std::vector<fw::OneShotSender<int>> release;
  Counter started, finished;
  std::atomic<int> closed{0};
  {
    fw::Runtime rt;
    for (int i = 0; i < kWaiters; ++i) {
      auto [tx, rx] = fw::oneshot<int>();
      release.push_back(std::move(tx));
      rt.spawn([rx = std::move(rx), &started, &finished, &closed]() mutable {
        started.add();
        // A long wait, like a 60 s offer: only the test's release ends it.
        if (rx.wait_for(120s) == fw::RecvStatus::Closed) closed++;
        finished.add();
      });
    }
    ASSERT_TRUE(started.wait_for(kWaiters, testsupport::kGenerousWait));

    auto [tx, rx] = fw::oneshot<std::string>();
    auto t0 = Clock::now();
    rt.spawn([tx = std::make_shared<fw::OneShotSender<std::string>>(std::move(tx))] { tx->send("ran"); });
    std::string got;
    EXPECT_EQ(rx.wait_for(testsupport::kGenerousWait, &got), fw::RecvStatus::Value);
    EXPECT_EQ(got, "ran");
    EXPECT_LT(Clock::now() - t0, 5s);

    // Timer callbacks run as tasks too, and blocking work has its own pool.
    auto [ttx, trx] = fw::oneshot<int>();
    rt.after(10ms, [ttx = std::make_shared<fw::OneShotSender<int>>(std::move(ttx))] { ttx->send(1); });
    EXPECT_EQ(trx.wait_for(testsupport::kGenerousWait), fw::RecvStatus::Value);
    EXPECT_EQ(rt.run_blocking([] { return 5; }), 5);

    release.clear();  // every waiter sees its sender gone
    ASSERT_TRUE(finished.wait_for(kWaiters, testsupport::kGenerousWait));
  }
  EXPECT_EQ(closed.load(), kWaiters);
}

TEST(Runtime, RunBlockingPassesResultsAndExceptions) {
  fw::Runtime rt;
  EXPECT_EQ(rt.run_blocking([] { return std::string("done"); }), "done");
  EXPECT_THROW(rt.run_blocking([]() -> int { throw std::runtime_error("bad"); }), std::runtime_error);
}

class Capture final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level) const override { return true; }
  void log(fw::log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(target) + " " + std::string(message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Runtime, AThrowingTaskIsLoggedAndTheRuntimeGoesOn) {
  Capture capture;
  fw::log::ScopedLogger route(&capture);
  {
    fw::Runtime rt;
    rt.spawn([] { throw std::runtime_error("task broke"); });
    auto [tx, rx] = fw::oneshot<int>();
    rt.spawn([tx = std::make_shared<fw::OneShotSender<int>>(std::move(tx))] { tx->send(1); });
    EXPECT_EQ(rx.wait_for(testsupport::kGenerousWait), fw::RecvStatus::Value);
  }  // the runtime ends every queued task before it goes
  std::lock_guard lk(capture.mu);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].find("task broke"), std::string::npos);
}

TEST(Runtime, TimersFireAfterTheirDelayUnlessCancelled) {
  std::atomic<bool> cancelled_ran{false};
  {
    fw::Runtime rt;
    auto cancelled = rt.after(30ms, [&] { cancelled_ran = true; });
    cancelled.cancel();
    EXPECT_TRUE(cancelled.cancelled());

    auto [tx, rx] = fw::oneshot<Clock::time_point>();
    auto t0 = Clock::now();
    auto handle = rt.after(
        60ms, [tx = std::make_shared<fw::OneShotSender<Clock::time_point>>(std::move(tx))] { tx->send(Clock::now()); });
    Clock::time_point fired;
    ASSERT_EQ(rx.wait_for(testsupport::kGenerousWait, &fired), fw::RecvStatus::Value);
    EXPECT_GE(fired - t0, 60ms);
    EXPECT_FALSE(handle.cancelled());
  }  // queued timer jobs, had any been let through, have run by now
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Runtime, DroppingTheRuntimeDropsPendingTimers) {
  std::atomic<bool> ran{false};
  {
    fw::Runtime rt;
    rt.after(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

TEST(OneShot, ValueClosedAndTimeout) {
  {
    auto [tx, rx] = fw::oneshot<int>();
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx);
    int v = 0;
    EXPECT_EQ(rx.wait_for(0ms, &v), fw::RecvStatus::Value);
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(tx.send(6));  // used already
  }
  {
    auto [tx, rx] = fw::oneshot<int>();
    EXPECT_EQ(rx.wait_for(20ms), fw::RecvStatus::Timeout);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.wait_for(testsupport::kGenerousWait), fw::RecvStatus::Closed);
  }
  {
    auto [tx, rx] = fw::oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { tx.send("late"); });
    std::string v;
    EXPECT_EQ(rx.wait(&v), fw::RecvStatus::Value);
    EXPECT_EQ(v, "late");
    sender.join();
  }
  {
    auto pair = fw::oneshot<int>();
    fw::OneShotSender<int> tx = std::move(pair.first);
    { auto rx = std::move(pair.second); }
    EXPECT_FALSE(tx.send(1));  // nobody listens any more
  }
}

TEST(ElasticPool, IdleThreadsRetire) {
  Counter done;  // outlives the pool and every thread of it
  fw::ElasticPool pool("test", 20ms);
  for (int i = 0; i < 4; ++i) pool.submit([&] { done.add(); });
  ASSERT_TRUE(done.wait_for(4, testsupport::kGenerousWait));
  EXPECT_GE(pool.thread_count(), 1u);
  auto deadline = Clock::now() + 10s;
  while (pool.thread_count() > 0 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 0u);
  pool.submit([&] { done.add(); });  // a retired pool starts again
  EXPECT_TRUE(done.wait_for(5, testsupport::kGenerousWait));
}

// The scheduler state of a thread ('S' while it sleeps in a wait).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  constexpr int kWaiters = 8;
  fw::FifoMutex mu;
  mu.lock();
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    std::atomic<pid_t> tid{0};
    threads.emplace_back([&, i] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      mu.lock();
      {
        std::lock_guard lk(order_mu);
        order.push_back(i);
      }
      mu.unlock();
    });
    // Arrival order: the next waiter starts only once this one sleeps in lock().
    auto deadline = Clock::now() + 10s;
    while ((tid.load() == 0 || thread_state(tid.load()) != 'S') && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_LT(Clock::now(), deadline) << "waiter " << i << " never slept in lock()";
  }
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

using testkit::thread_count;

TEST(FifoMutex, QueuedTasksHoldNoThreadAndShareTheQueueWithBlockedThreads) {
  constexpr int kTasks = 3000;
  constexpr int kThreadAt = 1234;  // a blocked thread's place in the queue
  fw::FifoMutex mu;
  std::mutex order_mu;
  std::vector<int> order;
  auto record = [&](int i) {
    std::lock_guard lk(order_mu);
    order.push_back(i);
  };
  Counter done;
  fw::Runtime rt;
  mu.lock();
  const int before = thread_count();
  std::thread blocked;
  for (int i = 0; i < kTasks; ++i) {
    if (i == kThreadAt) {
      blocked = std::thread([&] {
        mu.lock();
        record(kThreadAt);
        mu.unlock();
        done.add();
      });
      auto deadline = Clock::now() + 10s;
      // The holder, the tasks before it and the thread itself.
      while (mu.queued() < static_cast<size_t>(i + 2) && Clock::now() < deadline) std::this_thread::yield();
      continue;
    }
    mu.lock_then_spawn(rt, [&, i] {
      {
        fw::FifoTurn turn(mu);
        record(i);
      }
      done.add();
    });
  }
  EXPECT_EQ(mu.queued(), static_cast<size_t>(kTasks) + 1);
  EXPECT_LE(thread_count(), before + 1);  // the blocked thread only
  EXPECT_FALSE(mu.try_lock());

  mu.unlock();
  ASSERT_TRUE(done.wait_for(kTasks, 60s));
  blocked.join();
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  std::lock_guard lk(order_mu);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(mu.queued(), 0u);
}

TEST(FifoMutex, ATaskThatThrowsStillPassesItsTurnOn) {
  Capture capture;
  fw::log::ScopedLogger route(&capture);
  fw::FifoMutex mu;
  Counter done;
  fw::Runtime rt;
  mu.lock_then_spawn(rt, [&] {
    fw::FifoTurn turn(mu);
    throw std::runtime_error("utterance broke");
  });
  mu.lock_then_spawn(rt, [&] {
    fw::FifoTurn turn(mu);
    turn.release();  // over before the test looks at the lock
    done.add();
  });
  ASSERT_TRUE(done.wait_for(1, testsupport::kGenerousWait));
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace

namespace {

// An application released for the last time from inside one of its own
// tasks must still come apart, without its pool waiting for itself.
TEST(Runtime, LastOwnerReleasedInsideAJob) {
  auto [tx, rx] = fw::oneshot<bool>();
  auto sender = std::make_shared<fw::OneShotSender<bool>>(std::move(tx));
  {
    auto rt = std::make_shared<fw::Runtime>();
    fw::Runtime* raw = rt.get();
    raw->spawn([rt = std::move(rt), sender]() mutable {
      rt.reset();  // the last owner: destroys the runtime from this thread
      sender->send(true);
    });
  }
  bool done = false;
  EXPECT_EQ(rx.wait_for(testsupport::kGenerousWait, &done), fw::RecvStatus::Value);
  EXPECT_TRUE(done);
}

}  // namespace
