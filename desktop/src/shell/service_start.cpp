// The monitor start (start-up, `start_monitor`, after `save_config`) and
// the last-peer ticker.
#include "shell/service_start.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config.hpp"
#include "framework/log.hpp"
#include "shell/commands.hpp"
#include "lan/last_peer.hpp"
#include "lan/peers.hpp"
#include "lan/service.hpp"

namespace desktop_lib {

namespace {

constexpr const char* kLocalTarget = "desktop_lib::local";

// One running ticker. Its timer callbacks hold only a weak reference to
// the application, so a pending tick never keeps the application alive.
struct TickerControl {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  unsigned in_flight = 0;
  fw::TimerHandle timer;
};

struct TickerState {
  std::mutex mu;
  std::vector<std::shared_ptr<TickerControl>> tickers;
};

void schedule_tick(const fw::AppHandle& app, std::shared_ptr<TickerControl> ctl,
                   std::chrono::steady_clock::time_point due, std::chrono::milliseconds interval) {
  std::weak_ptr<fw::AppCore> weak = app.core();
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  std::lock_guard lk(ctl->mu);
  if (ctl->stopped) return;
  ctl->timer = app.runtime().after(delay, [weak, ctl, due, interval] {
    {
      std::lock_guard lk(ctl->mu);
      if (ctl->stopped) return;
      ctl->in_flight++;
    }
    try {
      if (auto core = weak.lock()) {
        fw::AppHandle app(std::move(core));
        local::check_peer_timeout(app);
        // Fixed rate: the next tick is due one interval after this one was.
        auto next = due + interval;
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        schedule_tick(app, ctl, next, interval);
      }
    } catch (const std::exception& e) {
      fw::log::error(kLocalTarget, "检查连接超时失败: {}", e.what());
    } catch (...) {
    }
    {
      std::lock_guard lk(ctl->mu);
      ctl->in_flight--;
    }
    ctl->cv.notify_all();
  });
}

}  // namespace

void run_local_monitor(const fw::AppHandle& app) {
  try {
    auto cfg = config::load_config(app);
    app.emit("subscription-status", fw::Json("正在连接本地服务..."));
    local::start_local_service(app, cfg.local_port);
    local::start_discovery_service(app);
  } catch (const std::exception& e) {
    fw::log::error(kLocalTarget, "启动监控失败: {}", e.what());
  } catch (...) {
  }
}

void register_monitor_commands(fw::CommandTable& table) {
  table.add("start_monitor", fw::CommandKind::Task, [](const fw::AppHandle& app, const fw::Json&) -> fw::Result<fw::Json> {
    run_local_monitor(app);
    return fw::Json();
  });
}

void startup_monitor_task(const fw::AppHandle& app) { run_local_monitor(app); }

void peer_timeout_ticker(const fw::AppHandle& app) {
  auto interval = app.state<local::ServiceSettings>().peer_check_interval;
  auto ctl = std::make_shared<TickerControl>();
  {
    auto& st = app.state<TickerState>();
    std::lock_guard lk(st.mu);
    st.tickers.push_back(ctl);
  }
  // The first tick comes at once and is taken without a check; the checks
  // follow every interval after it, for the life of the application.
  schedule_tick(app, ctl, std::chrono::steady_clock::now() + interval, interval);
}

void stop_peer_timeout_ticker(const fw::AppHandle& app) {
  std::vector<std::shared_ptr<TickerControl>> tickers;
  {
    auto& st = app.state<TickerState>();
    std::lock_guard lk(st.mu);
    tickers.swap(st.tickers);
  }
  for (auto& ctl : tickers) {
    std::unique_lock lk(ctl->mu);
    ctl->stopped = true;
    ctl->timer.cancel();
    ctl->cv.wait(lk, [&] { return ctl->in_flight == 0; });
  }
}

}  // namespace desktop_lib
