/*
 * Builds an application from test doubles and keeps a shared pointer to each, so what a test
 * changes through the accessors is what the application sees. Both public constructors go through
 * the private one, which either owns a temporary folder or borrows the caller's.
 */
#include "testkit/test_app.hpp"

#include <utility>

namespace testkit {

namespace fs = std::filesystem;

TestApp::TestApp() : TestApp(std::make_unique<TempDir>("pelno-test"), {}) {}

TestApp::TestApp(const fs::path& root) : TestApp(nullptr, root) {}

TestApp::TestApp(std::unique_ptr<TempDir> own_root, const fs::path& root)
    : own_root_(std::move(own_root)),
      root_(own_root_ ? own_root_->path() : root),
      host_(std::make_shared<fw::headless::HeadlessHost>()),
      clock_(std::make_shared<ManualClock>()),
      random_(std::make_shared<SequenceRandom>()),
      env_(std::make_shared<MapEnv>()),
      notes_(std::make_shared<RecordingNotifications>()),
      opener_(std::make_shared<RecordingOpener>()),
      autostart_(std::make_shared<RecordingAutostart>()),
      dialogs_(std::make_shared<RecordingDialogs>()),
      stores_(std::make_shared<FaultyStores>(fw::Paths::under(root_).app_data_dir)) {
  fw::AppParts parts;
  parts.host = host_;
  parts.clock = clock_;
  parts.random = random_;
  parts.env = env_;
  parts.paths = fw::Paths::under(root_);
  parts.notifications = notes_;
  parts.opener = opener_;
  parts.autostart = autostart_;
  parts.dialogs = dialogs_;
  parts.stores = stores_;
  app_ = fw::AppHandle(std::make_shared<fw::AppCore>(std::move(parts)));
}

// The app's tasks end before its folder goes.
TestApp::~TestApp() { app_ = fw::AppHandle(); }

}  // namespace testkit
