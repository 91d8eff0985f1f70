#pragma once
// The headless host: no windows on screen, every emitted event recorded in
// order. Tests build a whole application on it with `TestApp`.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/host.hpp"

namespace fw::headless {

struct EmittedEvent {
  std::string event;
  Json payload;
};

class HeadlessHost final : public Host {
 public:
  HeadlessHost();
  ~HeadlessHost() override;

  // Records the event at once; listeners hear of it on the host's own
  // delivery thread, in emit order, never inside the caller.
  void emit(const std::string& event, const Json& payload) override;

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& name) const;
  void clear();

  // Waits until an event named `name` (and matching `pred`, when given) has
  // been recorded; returns it, or nothing after `timeout`.
  std::optional<EmittedEvent> wait_for(const std::string& name, std::chrono::milliseconds timeout,
                                       std::function<bool(const Json&)> pred = nullptr) const;
  // Waits until at least `n` events named `name` have been recorded.
  bool wait_for_count(const std::string& name, size_t n, std::chrono::milliseconds timeout) const;

  // Called on the delivery thread for every event, in order.
  void add_listener(std::function<void(const EmittedEvent&)> listener);
  // Off: events only go to the listeners and are not kept (a long run).
  void set_recording(bool on);

 private:
  void deliver_loop();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::deque<EmittedEvent> queue_;
  std::vector<std::function<void(const EmittedEvent&)>> listeners_;
  bool stop_ = false;
  bool recording_ = true;
  std::thread delivery_;
};

// A whole application on the headless host, with a temporary app data
// folder (removed at the end), a manual clock, scripted random words, an
// environment of its own and recorded toasts.
class TestApp {
 public:
  TestApp();
  // Keeps the given folder (for the headless runner and restarts in tests).
  explicit TestApp(const std::filesystem::path& root, bool remove_at_end = false);
  ~TestApp();

  AppHandle handle() const { return app_; }
  HeadlessHost& host() const { return *host_; }
  ManualClock& clock() const { return *clock_; }
  SequenceRandom& random() const { return *random_; }
  MapEnv& env() const { return *env_; }
  RecordingNotifications& toasts() const { return *notes_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  bool remove_at_end_;
  std::shared_ptr<HeadlessHost> host_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SequenceRandom> random_;
  std::shared_ptr<MapEnv> env_;
  std::shared_ptr<RecordingNotifications> notes_;
  AppHandle app_;
};

}  // namespace fw::headless
