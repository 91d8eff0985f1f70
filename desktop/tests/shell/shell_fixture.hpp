#pragma once
// The shell on the headless host: a `main` window as the application
// context makes it, monitors as data, the window-event handler registered,
// and the shell's timer and sleeps taken over so nothing waits for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "testkit/test_app.hpp"
#include "fw/log.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "shell/window_state.hpp"
#include "support/wait.hpp"
#include "dock_edge_print.hpp"

namespace shell_test {

using namespace std::chrono_literals;
using fw::headless::HeadlessWindow;
using fw::headless::WindowOp;
using pelno::shell::DockEdge;

// Timers that fire only when the test says so.
class ManualTimers {
 public:
  struct Entry {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  fw::TimerHandle add(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mu_);
    entries_.push_back({delay, std::move(fn), cancelled});
    return fw::TimerHandle(cancelled);
  }

  // Delays of the timers still waiting (not cancelled).
  std::vector<std::chrono::milliseconds> pending() const {
    std::lock_guard lk(mu_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& e : entries_)
      if (!e.cancelled->load()) out.push_back(e.delay);
    return out;
  }

  // Fires every timer scheduled so far (those scheduled while firing wait
  // for the next call); answers how many ran.
  size_t fire() {
    std::vector<Entry> due;
    {
      std::lock_guard lk(mu_);
      due.swap(entries_);
    }
    size_t ran = 0;
    for (auto& e : due) {
      if (e.cancelled->load()) continue;
      e.fn();
      ++ran;
    }
    return ran;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Log records kept for assertions.
class CaptureLogger final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level) const override { return true; }
  void log(fw::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  struct Line {
    fw::log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(std::string_view message) const {
    for (const auto& l : lines())
      if (l.message == message) return true;
    return false;
  }
  size_t count_starting(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.message.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

inline fw::Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0) {
  return fw::Monitor{"m", fw::PhysicalPosition{x, y}, fw::PhysicalSize{w, h}, scale};
}

// `main` as the application context describes it.
inline fw::WindowRecord main_record() { return pelno::context::build_app_context({}).main_window; }

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : log_guard_(&log_) {
    auto& tm = pelno::shell::shell_timings(app());
    auto timers = timers_;
    tm.after = [timers](const fw::AppHandle&, std::chrono::milliseconds d, std::function<void()> fn) {
      return timers->add(d, std::move(fn));
    };
    auto sleeps = sleeps_;
    tm.sleep = [sleeps](std::chrono::milliseconds d) { sleeps->record(d); };
    std::weak_ptr<fw::AppCore> weak = app().core();
    host().set_window_event_handler([weak](fw::Window& w, const fw::WindowEvent& e) {
      if (auto core = weak.lock()) pelno::shell::on_window_event(fw::AppHandle(std::move(core)), w, e);
    });
    auto created = host().create_window(main_record());
    EXPECT_TRUE(created);
    // No size-guard threads unless a test asks for them: they would act on
    // the window while the test arranges it.
    tm.resize_gate = std::chrono::hours(24);
    state().last_resize_ms = t_.clock().unix_millis();
  }

  // The size guard as the program has it: at most one thread per 50 ms.
  void enable_size_guard(std::chrono::milliseconds gate = 50ms) {
    pelno::shell::shell_timings(app()).resize_gate = gate;
    state().last_resize_ms = 0;
  }

  ~ShellTest() override { host().settle(); }

  fw::AppHandle app() const { return t_.handle(); }
  fw::headless::HeadlessHost& host() const { return t_.host(); }
  HeadlessWindow& main() const { return *host().headless_window("main"); }
  pelno::shell::WindowState& state() const { return pelno::shell::window_state(app()); }

  void set_monitors(std::vector<fw::Monitor> m) { host().set_monitors(std::move(m)); }
  // Puts `main` somewhere without any event.
  void place_main(int32_t x, int32_t y, uint32_t w, uint32_t h) { main().place({x, y}, {w, h}); }
  void add_popup() { ASSERT_TRUE(host().create_window(pelno::shell::popup_window_record())); }

  // One page call through the dispatch table; waits for its answer.
  fw::Result<fw::Json> call(const std::string& cmd, const fw::Json& args = fw::Json::object()) {
    auto promise = std::make_shared<std::promise<fw::Result<fw::Json>>>();
    auto fut = promise->get_future();
    table_.invoke(app(), cmd, args, [promise](fw::Result<fw::Json> r) { promise->set_value(std::move(r)); });
    if (fut.wait_for(testsupport::kGenerousWait) != std::future_status::ready) return fw::err("no answer");
    return fut.get();
  }

  // Lets the loop deliver the window events queued so far.
  void settle() { ASSERT_TRUE(host().settle()); }

  std::vector<fw::Json> payloads(const std::string& name) const {
    std::vector<fw::Json> out;
    for (const auto& e : host().events_named(name)) out.push_back(e.payload);
    return out;
  }

  // Whether a wait of `d` was made (size-guard threads wait too).
  bool slept(std::chrono::milliseconds d) const { return sleeps_of(d) > 0; }
  size_t sleeps_of(std::chrono::milliseconds d) const {
    auto all = sleeps_->get();
    return static_cast<size_t>(std::count(all.begin(), all.end(), d));
  }

  // Waits until `pred` holds (work on other threads).
  static ::testing::AssertionResult eventually(const std::function<bool()>& pred) {
    return testsupport::wait_until(pred);
  }

  struct Sleeps {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> list;
    void record(std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      list.push_back(d);
    }
    std::vector<std::chrono::milliseconds> get() {
      std::lock_guard lk(mu);
      return list;
    }
  };

  // The logger outlives the application, whose tasks may still log while
  // it ends.
  CaptureLogger log_;
  fw::log::ScopedLogger log_guard_;
  testkit::TestApp t_;
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::shared_ptr<Sleeps> sleeps_ = std::make_shared<Sleeps>();
  fw::CommandTable table_ = pelno::shell::build_command_table();
};

}  // namespace shell_test
