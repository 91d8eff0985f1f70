#pragma once
// What the test build of the program (PELNO_E2E) adds to its start-up, for
// the end-to-end tests. The test build compiles test_hooks_e2e.cpp; the
// plain build compiles test_hooks_none.cpp, whose hooks add nothing.
#include "fw/app.hpp"
#include "shell/startup.hpp"

namespace pelno::shell {

// Whether the window `main` may be driven by WebKitWebDriver: the test
// build accepts "--automation"; the program has no other arguments.
bool automation_requested(int argc, char** argv);

// Changes to the updater's settings (nothing: none).
UpdaterSettingsHook test_updater_settings();

// Changes to the settings of the running services, once the application
// exists and before any of them starts.
void apply_test_settings(const fw::AppHandle& app);

}  // namespace pelno::shell
