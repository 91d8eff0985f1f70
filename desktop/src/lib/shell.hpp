#pragma once
// What start-up hands to the framework from the shell: the setup hook that
// finishes the start once the event loop is ready, the window-event handler
// and the command dispatch of the pages.
#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "framework/host.hpp"

namespace desktop_lib {

// Runs on the event-loop thread once `main` exists: tray, the bubble window,
// showing `main`, the two background tasks.
fw::Result<void> setup_hook(const fw::AppHandle& app);

// Every window event of every window, on the event-loop thread.
void on_window_event(const fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event);

}  // namespace desktop_lib
