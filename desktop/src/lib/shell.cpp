/*
 * Spawns two background tasks at set-up, each with its own copy of the handle, and ignores window
 * events.
 */
#include "lib/shell.hpp"

#include "lib/commands.hpp"

namespace desktop_lib {

fw::Result<void> setup_hook(const fw::AppHandle& app) {
  app.runtime().spawn([app] { startup_monitor_task(app); });
  app.runtime().spawn([app] { peer_timeout_ticker(app); });
  return {};
}

void on_window_event(const fw::AppHandle&, fw::Window&, const fw::WindowEvent&) {}

}  // namespace desktop_lib
