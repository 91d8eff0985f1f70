#pragma once
// A whole application on the headless host for tests and benchmarks: a
// temporary app data folder (removed at the end), a manual clock, scripted
// random words, an environment of its own and recorded toasts.
#include <filesystem>
#include <memory>

#include "framework/app.hpp"
#include "framework/headless/headless.hpp"

namespace testsupport {

class TestApp {
 public:
  TestApp();
  // Keeps the given folder (a restart of the application over the same
  // stores).
  explicit TestApp(const std::filesystem::path& root, bool remove_at_end = false);
  ~TestApp();

  fw::AppHandle handle() const { return app_; }
  fw::headless::HeadlessHost& host() const { return *host_; }
  fw::ManualClock& clock() const { return *clock_; }
  fw::SequenceRandom& random() const { return *random_; }
  fw::MapEnv& env() const { return *env_; }
  fw::RecordingNotifications& toasts() const { return *notes_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  bool remove_at_end_;
  std::shared_ptr<fw::headless::HeadlessHost> host_;
  std::shared_ptr<fw::ManualClock> clock_;
  std::shared_ptr<fw::SequenceRandom> random_;
  std::shared_ptr<fw::MapEnv> env_;
  std::shared_ptr<fw::RecordingNotifications> notes_;
  fw::AppHandle app_;
};

}  // namespace testsupport
