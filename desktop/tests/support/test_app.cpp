/*
 * Builds an application core from headless, manual and recording parts, with its paths under one
 * root folder. TestApp keeps its own pointers to those parts, so a test can drive the clock or
 * read the recorded toasts while the core uses the same objects. The destructor lets go of the
 * application first and only then deletes the folder, if this instance was told to.
 */
#include "support/test_app.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

namespace {
fs::path fresh_root() {
  std::string tmpl = (fs::temp_directory_path() / "pelno-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer, so tmpl must be writable and afterwards holds the
  // created path.
  if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return tmpl;
}
}  // namespace

TestApp::TestApp() : TestApp(fresh_root(), true) {}

TestApp::TestApp(const fs::path& root, bool remove_at_end)
    : root_(root),
      remove_at_end_(remove_at_end),
      host_(std::make_shared<fw::headless::HeadlessHost>()),
      clock_(std::make_shared<ManualClock>()),
      random_(std::make_shared<SequenceRandom>()),
      env_(std::make_shared<MapEnv>()),
      notes_(std::make_shared<fw::headless::RecordingNotifications>()),
      opener_(std::make_shared<fw::headless::RecordingOpener>()),
      autostart_(std::make_shared<fw::headless::RecordingAutostart>()),
      dialogs_(std::make_shared<fw::headless::RecordingDialogs>()) {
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
  app_ = fw::AppHandle(std::make_shared<fw::AppCore>(std::move(parts)));
}

TestApp::~TestApp() {
  app_ = fw::AppHandle();
  if (remove_at_end_) {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

}  // namespace testsupport
