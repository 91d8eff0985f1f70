/*
 * Records emitted events for inspection and passes them to listeners on a separate thread, and
 * assembles a whole application around such a host. Emitting adds to the record and the delivery
 * queue under one mutex, then wakes both the delivery thread and any waiting test. The application
 * side creates test doubles, hands them to the core as parts and keeps its own pointers to them,
 * so that a test can steer and inspect what the application uses.
 */
#include "framework/headless/headless.hpp"

#include <cstdlib>
#include <system_error>

#include "framework/thread_guard.hpp"

namespace fw::headless {

namespace fs = std::filesystem;

// The thread starts inside the initializer list, so `delivery_` must stay the last member: the
// mutex, queue and flags it uses have to exist already.
HeadlessHost::HeadlessHost() : delivery_([this] { deliver_loop(); }) {}

HeadlessHost::~HeadlessHost() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (delivery_.joinable()) delivery_.join();
}

void HeadlessHost::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lk(mu_);
    if (recording_) events_.push_back({event, payload});
    // With no listener at this moment the event isn't queued, so one added later doesn't get it.
    if (!listeners_.empty()) queue_.push_back({event, payload});
  }
  cv_.notify_all();
}

void HeadlessHost::deliver_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // Stopping waits for an empty queue, so events already queued are still delivered before the
    // destructor's join returns.
    if (queue_.empty() && stop_) return;
    auto ev = std::move(queue_.front());
    queue_.pop_front();
    // Listeners run from a copy with the mutex released, so they can emit or add listeners without
    // a deadlock.
    auto listeners = listeners_;
    lk.unlock();
    for (auto& l : listeners) fw::guarded("fw::headless", "事件监听失败", [&] { l(ev); });
    lk.lock();
  }
}

std::vector<EmittedEvent> HeadlessHost::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<EmittedEvent> HeadlessHost::events_named(const std::string& name) const {
  std::lock_guard lk(mu_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.event == name) out.push_back(e);
  return out;
}

void HeadlessHost::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

std::optional<EmittedEvent> HeadlessHost::wait_for(const std::string& name, std::chrono::milliseconds timeout,
                                                   std::function<bool(const Json&)> pred) const {
  std::unique_lock lk(mu_);
  std::optional<EmittedEvent> found;
  // The whole record is searched, so an event from before the call matches at once. `pred` runs
  // with the mutex held and must not call back into this host.
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& e : events_) {
      if (e.event == name && (!pred || pred(e.payload))) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool HeadlessHost::wait_for_count(const std::string& name, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& e : events_) c += (e.event == name);
    return c >= n;
  });
}

void HeadlessHost::set_recording(bool on) {
  std::lock_guard lk(mu_);
  recording_ = on;
  if (!on) events_.clear();
}

void HeadlessHost::add_listener(std::function<void(const EmittedEvent&)> listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(listener));
}

namespace {
fs::path fresh_root() {
  std::string tmpl = (fs::temp_directory_path() / "pelno-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place with a unique ending and creates the folder.
  if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return tmpl;
}
}  // namespace

TestApp::TestApp() : TestApp(fresh_root(), true) {}

TestApp::TestApp(const fs::path& root, bool remove_at_end)
    : root_(root),
      remove_at_end_(remove_at_end),
      host_(std::make_shared<HeadlessHost>()),
      clock_(std::make_shared<ManualClock>()),
      random_(std::make_shared<SequenceRandom>()),
      env_(std::make_shared<MapEnv>()),
      notes_(std::make_shared<RecordingNotifications>()) {
  AppParts parts;
  parts.host = host_;
  parts.clock = clock_;
  parts.random = random_;
  parts.env = env_;
  parts.paths = Paths::under(root_);
  parts.notifications = notes_;
  app_ = AppHandle(std::make_shared<AppCore>(std::move(parts)));
}

TestApp::~TestApp() {
  // Dropping this handle first lets the core, if nothing else holds it, finish its tasks before
  // the folder is deleted.
  app_ = AppHandle();
  if (remove_at_end_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

}  // namespace fw::headless
