#pragma once
// What start-up hands to the framework from the shell: the setup hook that
// finishes the start once the event loop is ready, the window-event handler
// and the command dispatch of the pages.
#include <cstdint>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/host.hpp"

namespace pelno::context {
class AppContext;
}

namespace pelno::shell {

// The default window icon of the application context, which the tray
// shows. Start-up fills it (provide_tray_icon) before the setup hook runs.
struct TrayIconState {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

void provide_tray_icon(const fw::AppHandle& app, std::vector<uint8_t> rgba, uint32_t width, uint32_t height);

// Runs on the event-loop thread once `main` exists: tray, the bubble window,
// showing `main`, the two background tasks. A failure is fatal to the start.
fw::Result<void> setup_hook(const fw::AppHandle& app);
// The same, taking the tray icon from the application context first.
fw::Result<void> setup_hook(const fw::AppHandle& app, const context::AppContext& ctx);

// Every window event of every window, on the event-loop thread.
void on_window_event(const fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event);

// The tray's handlers (event-loop thread): "show" and a left click start
// show_main_window as a task; "quit" ends the program with code 0.
void on_tray_menu_event(const fw::AppHandle& app, const std::string& id);
void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayEvent& event);

// The record of the bubble window `popup`.
fw::WindowRecord popup_window_record();

}  // namespace pelno::shell
