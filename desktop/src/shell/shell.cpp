/*
 * Brings up the tray, the bubble window and `main`, then routes their events to the routines that
 * act on them. The icon pixels must already be in TrayIconState, because setup checks them before
 * it creates anything. Only a bad icon or a failed tray ends setup with an error; later window
 * failures are logged or ignored. Once running, tray events come back through weak handles and
 * either spawn a show task or exit the program.
 */
#include "shell/shell.hpp"

#include <exception>
#include <memory>

#include "context/context.hpp"
#include "fw/log.hpp"
#include "shell/commands.hpp"
#include "shell/placement.hpp"
#include "shell/window_events.hpp"
#include "shell/startup.hpp"
#include "shell/window_state.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {

namespace {

// show_main_window locks placement_mu, and a task holding that lock may be waiting for the event
// loop, so running it directly in a tray handler could stall both. The handle is captured by value
// because the handler's own is a temporary; a failure is dropped.
void show_main_window_task(const fw::AppHandle& app) {
  app.runtime().spawn([app] { (void)show_main_window(app); });
}

}  // namespace

void provide_tray_icon(const fw::AppHandle& app, std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
  auto& icon = app.state<TrayIconState>();
  icon.rgba = std::move(rgba);
  icon.width = width;
  icon.height = height;
}

fw::WindowRecord popup_window_record() {
  fw::WindowRecord r;
  r.label = kPopupLabel;
  r.page = "popup.html";
  r.title = "Pelno 通知";
  r.inner_size = BUBBLE_SIZE;
  r.visible = false;
  r.focused = false;
  r.resizable = false;
  r.decorations = false;
  r.transparent = true;
  r.always_on_top = true;
  r.skip_taskbar = true;
  r.shadow = false;
  return r;
}

fw::Result<void> setup_hook(const fw::AppHandle& app) {
  // The tray: icon, tooltip, the menu "显示窗口" / "退出"; a left click
  // reaches the icon handler instead of opening the menu.
  const auto& icon = app.state<TrayIconState>();
  // Four bytes per pixel: a 32 x 32 icon needs exactly 4096. Widening to size_t first keeps the
  // product from wrapping at 32 bits.
  if (icon.rgba.empty() || icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4)
    return fw::err("默认窗口图标未配置");
  fw::TrayRecord tray;
  tray.id = "main";
  tray.tooltip = "Pelno";
  tray.icon_rgba = icon.rgba;
  tray.icon_width = icon.width;
  tray.icon_height = icon.height;
  tray.menu = {{"show", "显示窗口"}, {"quit", "退出"}};
  tray.menu_on_left_click = false;
  // The host keeps the handlers for the life of the program: they hold the
  // application weakly, so it can still end.
  std::weak_ptr<fw::AppCore> weak = app.core();
  fw::TrayHandlers handlers;
  handlers.on_menu = [weak](const std::string& id) {
    if (auto core = weak.lock()) on_tray_menu_event(fw::AppHandle(std::move(core)), id);
  };
  handlers.on_event = [weak](const fw::TrayEvent& event) {
    if (auto core = weak.lock()) on_tray_icon_event(fw::AppHandle(std::move(core)), event);
  };
  if (auto r = app.host().create_tray(tray, std::move(handlers)); !r) return r;

  // The bubble window: hidden and click-through; a failure leaves the
  // program without one.
  if (auto popup = app.host().create_window(popup_window_record())) {
    (void)(*popup)->set_ignore_cursor_events(true);
  } else {
    fw::log::warn(kLogTarget, "创建气泡窗口失败: {}", popup.error());
  }

  if (auto main = app.host().window(kMainLabel)) {
    (void)main->show();
    (void)main->set_focus();
  }

  start_background_tasks(app);
  return {};
}

// The icon must be stored first, since the other overload reads it at once.
fw::Result<void> setup_hook(const fw::AppHandle& app, const context::AppContext& ctx) {
  provide_tray_icon(app, ctx.icon_rgba, ctx.icon_width, ctx.icon_height);
  return setup_hook(app);
}

void on_window_event(const fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event) {
  on_main_window_event(app, window, event);
}

void on_tray_menu_event(const fw::AppHandle& app, const std::string& id) {
  if (id == "show") {
    show_main_window_task(app);
  } else if (id == "quit") {
    app.host().exit(0);
  }
}

// Press and release arrive as separate events; acting on the release alone spawns one task per
// click.
void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayEvent& event) {
  if (event.kind == fw::TrayEvent::Kind::Click && event.button == fw::MouseButton::Left &&
      event.state == fw::ButtonState::Up)
    show_main_window_task(app);
}

}  // namespace pelno::shell
