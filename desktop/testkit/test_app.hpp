#pragma once
// A whole application on the headless host for tests and benchmarks: a
// temporary app data folder (removed at the end), a manual clock, scripted
// random words, an environment of its own, the recording plugins and
// stores that fail on demand.
#include <filesystem>
#include <memory>

#include "fw/app.hpp"
#include "fw/headless/headless.hpp"
#include "testkit/recording_plugins.hpp"
#include "testkit/store_faults.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_seams.hpp"

namespace testkit {

class TestApp {
 public:
  TestApp();
  // Keeps the given folder (a restart of the application over the same
  // stores).
  explicit TestApp(const std::filesystem::path& root);
  ~TestApp();

  fw::AppHandle handle() const { return app_; }
  FaultyStores& stores() const { return *stores_; }
  fw::headless::HeadlessHost& host() const { return *host_; }
  ManualClock& clock() const { return *clock_; }
  SequenceRandom& random() const { return *random_; }
  MapEnv& env() const { return *env_; }
  RecordingNotifications& toasts() const { return *notes_; }
  RecordingOpener& opener() const { return *opener_; }
  RecordingAutostart& autostart() const { return *autostart_; }
  RecordingDialogs& dialogs() const { return *dialogs_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  TestApp(std::unique_ptr<TempDir> own_root, const std::filesystem::path& root);
  std::unique_ptr<TempDir> own_root_;  // first: removed after the app ends
  std::filesystem::path root_;
  std::shared_ptr<fw::headless::HeadlessHost> host_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SequenceRandom> random_;
  std::shared_ptr<MapEnv> env_;
  std::shared_ptr<RecordingNotifications> notes_;
  std::shared_ptr<RecordingOpener> opener_;
  std::shared_ptr<RecordingAutostart> autostart_;
  std::shared_ptr<RecordingDialogs> dialogs_;
  std::shared_ptr<FaultyStores> stores_;
  fw::AppHandle app_;
};

}  // namespace testkit
