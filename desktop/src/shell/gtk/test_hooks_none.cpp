// The plain program: no start-up hook of the test build.
#include "test_hooks.hpp"

namespace pelno::shell {

bool automation_requested(int, char**) { return false; }

UpdaterSettingsHook test_updater_settings() { return {}; }

void apply_test_settings(const fw::AppHandle&) {}

}  // namespace pelno::shell
