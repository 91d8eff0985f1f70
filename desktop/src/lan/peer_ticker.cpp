// The last-peer ticker: drops the current peer once it has been silent
// too long.
#include "lan/peer_ticker.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "fw/log.hpp"
#include "lan/last_peer.hpp"
#include "lan/log_target.hpp"
#include "lan/service.hpp"

namespace pelno::lan {

namespace {

// One running ticker. It keeps the beat of a fixed 10 s check (ticks at
// start + k * interval, the first one skipped) but only wakes on the one
// tick that can drop the current peer: none is armed while there is no
// peer, and a touch in between merely moves the next wait. So a silent
// phone is dropped on the same tick as before, and the program does not
// wake itself at rest. Its timer callbacks hold only a weak reference to
// the application, so a pending tick never keeps the application alive.
struct TickerControl {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool armed = false;
  unsigned in_flight = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds interval{0};
  fw::TimerHandle timer;
};

struct TickerState {
  std::mutex mu;
  std::vector<std::shared_ptr<TickerControl>> tickers;
};

// The first tick of the beat strictly after both `after` and now.
std::chrono::steady_clock::time_point next_tick(const TickerControl& ctl, std::chrono::steady_clock::time_point after,
                                                std::chrono::steady_clock::time_point now) {
  if (after < now) after = now;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ctl.interval);
  if (interval.count() <= 0) return after;
  auto k = after < ctl.start ? 0 : (after - ctl.start) / interval;
  return ctl.start + (k + 1) * interval;
}

void arm(const fw::AppHandle& app, const std::shared_ptr<TickerControl>& ctl) {
  auto deadline = app.state<lan::LastPeer>().deadline();
  if (!deadline) return;
  std::lock_guard lk(ctl->mu);
  if (ctl->stopped || ctl->armed) return;
  // The deadline is read on the application's clock; the wait runs on the
  // steady one.
  const auto now = std::chrono::steady_clock::now();
  const auto due = next_tick(*ctl, now + (*deadline - app.clock().mono_now()), now);
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  std::weak_ptr<fw::AppCore> weak = app.core();
  ctl->armed = true;
  ctl->timer = app.runtime().after(delay, [weak, ctl] {
    {
      std::lock_guard lk(ctl->mu);
      if (ctl->stopped) return;
      ctl->armed = false;
      ctl->in_flight++;
    }
    try {
      if (auto core = weak.lock()) {
        fw::AppHandle app(std::move(core));
        lan::check_peer_timeout(app);
        // A touch since the wait began leaves the peer in place: wait again.
        arm(app, ctl);
      }
    } catch (const std::exception& e) {
      fw::log::error(kLogTarget, "检查连接超时失败: {}", e.what());
    } catch (...) {
    }
    {
      std::lock_guard lk(ctl->mu);
      ctl->in_flight--;
    }
    ctl->cv.notify_all();
  });
}

void arm_all(const fw::AppHandle& app) {
  std::vector<std::shared_ptr<TickerControl>> tickers;
  {
    auto& st = app.state<TickerState>();
    std::lock_guard lk(st.mu);
    tickers = st.tickers;
  }
  for (const auto& ctl : tickers) arm(app, ctl);
}

}  // namespace

void peer_timeout_ticker(const fw::AppHandle& app) {
  auto ctl = std::make_shared<TickerControl>();
  ctl->start = std::chrono::steady_clock::now();
  ctl->interval = app.state<lan::ServiceSettings>().peer_check_interval;
  {
    auto& st = app.state<TickerState>();
    std::lock_guard lk(st.mu);
    st.tickers.push_back(ctl);
  }
  std::weak_ptr<fw::AppCore> weak = app.core();
  app.state<lan::LastPeer>().on_touch([weak] {
    if (auto core = weak.lock()) arm_all(fw::AppHandle(std::move(core)));
  });
  // A peer recorded before the ticker started is waited for at once.
  arm(app, ctl);
}

bool peer_timeout_armed(const fw::AppHandle& app) {
  auto& st = app.state<TickerState>();
  std::lock_guard lk(st.mu);
  for (const auto& ctl : st.tickers) {
    std::lock_guard c(ctl->mu);
    if (ctl->armed) return true;
  }
  return false;
}

void stop_peer_timeout_ticker(const fw::AppHandle& app) {
  std::vector<std::shared_ptr<TickerControl>> tickers;
  {
    auto& st = app.state<TickerState>();
    std::lock_guard lk(st.mu);
    tickers.swap(st.tickers);
  }
  app.state<lan::LastPeer>().on_touch(nullptr);
  for (auto& ctl : tickers) {
    std::unique_lock lk(ctl->mu);
    ctl->stopped = true;
    ctl->timer.cancel();
    ctl->cv.wait(lk, [&] { return ctl->in_flight == 0; });
  }
}

}  // namespace pelno::lan
