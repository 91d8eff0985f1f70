// The setup hook and the tray.
#include "config/config.hpp"
#include "context/context.hpp"
#include "lan/peer_ticker.hpp"
#include "shell_fixture.hpp"
#include "support/wait.hpp"

namespace shell_test {
namespace {

// Prepares what the setup hook reads, a configuration and an icon, before a test runs it. Tests
// call the hook themselves, so they can first arrange failures.
class Setup : public ShellTest {
 protected:
  Setup() {
    // The monitor start finds the services switched off: nothing listens.
    auto cfg = pelno::config::load_config(app());
    // Only this field changes; the rest of the loaded configuration is written back as it was. It
    // must be on disk before the hook runs.
    cfg.enabled = false;
    EXPECT_TRUE(pelno::config::write_config(app(), cfg));
    pelno::shell::provide_tray_icon(app(), std::vector<uint8_t>(32 * 32 * 4, 0x80), 32, 32);
  }
  // Runs before the fixture's members are destroyed, so the logger and the application are still
  // usable here. A tray exists only if the hook got past its fatal steps, so tests that never ran
  // it, or where it failed, do not wait for a message that will not come.
  ~Setup() override {
    // The monitor start of the setup hook runs on the run time and logs as
    // it ends: let it finish before the test's logger goes away.
    if (host().tray()) {
      EXPECT_TRUE(eventually([&] { return log_.has("监控未启用，不启动局域网发现服务"); }));
    }
    pelno::lan::stop_peer_timeout_ticker(app());
  }
};

// The window is hidden first, so finding it visible and focused afterwards is the hook's doing.
TEST_F(Setup, BuildsTrayPopupAndShowsMain) {
  (void)main().hide();
  ASSERT_TRUE(pelno::shell::setup_hook(app()));

  auto tray = host().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Pelno");
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "show");
  EXPECT_EQ(tray->menu[0].text, "显示窗口");
  EXPECT_EQ(tray->menu[1].id, "quit");
  EXPECT_EQ(tray->menu[1].text, "退出");
  // 32 * 32 pixels of 4 bytes each, the size of the buffer that the fixture provided.
  EXPECT_EQ(tray->icon_rgba.size(), 4096u);
  EXPECT_EQ(tray->icon_width, 32u);

  auto popup = host().headless_window("popup");
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->record().page, "popup.html");
  EXPECT_EQ(popup->record().title, "Pelno 通知");
  // The bubble window is created at start but stays hidden, and lets the mouse through.
  EXPECT_FALSE(popup->visible());
  EXPECT_TRUE(popup->ignores_cursor());
  EXPECT_TRUE(popup->skip_taskbar());
  EXPECT_TRUE(popup->always_on_top());
  EXPECT_TRUE(popup->record().transparent);
  EXPECT_FALSE(popup->record().decorations);
  EXPECT_FALSE(popup->record().resizable);
  EXPECT_FALSE(popup->record().shadow);
  EXPECT_EQ(popup->size(), (fw::PhysicalSize{300, 88}));

  EXPECT_TRUE(main().visible());
  EXPECT_TRUE(main().focused());
  // The monitor start ran.
  EXPECT_TRUE(host().wait_for("subscription-status", testsupport::kGenerousWait,
                              [](const fw::Json& p) { return p == "监控已关闭"; }));
}

// The hook carries on past this failure: the tray is there and the main window is still shown.
TEST_F(Setup, BubbleWindowFailureIsNotFatal) {
  host().fail_create_window("popup", "no bubble");
  ASSERT_TRUE(pelno::shell::setup_hook(app()));
  EXPECT_FALSE(host().window("popup"));
  EXPECT_TRUE(host().tray());
  EXPECT_TRUE(main().visible());
}

// The missing popup shows the order of steps: the tray is made before the bubble window, and its
// failure stops the hook. An empty icon with no context to take one from is fatal as well.
TEST_F(Setup, TrayOrIconFailureIsFatal) {
  host().fail_create_tray("no tray here");
  auto r = pelno::shell::setup_hook(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no tray here");
  EXPECT_FALSE(host().window("popup"));

  pelno::shell::provide_tray_icon(app(), {}, 0, 0);
  r = pelno::shell::setup_hook(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "默认窗口图标未配置");
}

// Neither a failed show nor a failed focus reaches the hook's result.
TEST_F(Setup, MainWindowProblemsAreIgnored) {
  main().fail(WindowOp::Show, "x");
  main().fail(WindowOp::SetFocus, "x");
  EXPECT_TRUE(pelno::shell::setup_hook(app()));
}

TEST_F(Setup, TrayClicksAndMenu) {
  ASSERT_TRUE(pelno::shell::setup_hook(app()));
  // Docked as a tab at the right edge, 1848 + 72 = 1920, so a click that wrongly took effect would
  // also have a dock state to change.
  place_main(1848, 300, 72, 96);
  state().main_docked = true;
  state().dock_edge = DockEdge::Right;
  (void)main().hide();

  // Presses, other buttons, double clicks and hovering do nothing.
  using K = fw::TrayEvent::Kind;
  for (auto ev : {fw::TrayEvent{K::Click, fw::MouseButton::Left, fw::ButtonState::Down},
                  fw::TrayEvent{K::Click, fw::MouseButton::Right, fw::ButtonState::Up},
                  fw::TrayEvent{K::Click, fw::MouseButton::Middle, fw::ButtonState::Up},
                  fw::TrayEvent{K::DoubleClick, fw::MouseButton::Left, fw::ButtonState::Up}, fw::TrayEvent{K::Enter},
                  fw::TrayEvent{K::Move}, fw::TrayEvent{K::Leave}})
    host().tray_event(ev);
  settle();
  // That nothing happens cannot be waited for, so this gives work on other threads a short real
  // time to show itself before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(main().visible());
  host().tray_menu("other");
  settle();
  // The exit code is optional: this asks that no exit was requested, which is different from an
  // exit with code 0.
  EXPECT_FALSE(host().exit_code());

  // The release of a left click shows the window, undocked and away from
  // the edge.
  host().tray_event({K::Click, fw::MouseButton::Left, fw::ButtonState::Up});
  ASSERT_TRUE(eventually([&] { return main().visible() && main().focused(); }));
  // x = 1480 leaves room for the 380 wide window and the 60 gap before the edge at 1920.
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{1480, 300}));
  EXPECT_FALSE(state().main_docked);

  (void)main().hide();
  // The menu entry leads to the same result as the click, so the window is hidden again first.
  host().tray_menu("show");
  ASSERT_TRUE(eventually([&] { return main().visible(); }));

  host().tray_menu("quit");
  ASSERT_TRUE(eventually([&] { return host().exit_code().has_value(); }));
  EXPECT_EQ(*host().exit_code(), 0);
}

TEST_F(Setup, TakesTheIconFromTheContext) {
  // Takes back the icon provided by the fixture, so the hook has to turn to the context. The
  // context's bytes are 0x11 and the fixture's 0x80, so the comparison tells which source was
  // used.
  pelno::shell::provide_tray_icon(app(), {}, 0, 0);
  pelno::context::AppContext ctx;
  ctx.icon_rgba.assign(32 * 32 * 4, 0x11);
  ASSERT_TRUE(pelno::shell::setup_hook(app(), ctx));
  EXPECT_EQ(host().tray()->icon_rgba, ctx.icon_rgba);
}

// Works without the setup hook. The command answers null, and the comparison with 0 also fails if
// no exit was requested at all.
TEST_F(Setup, QuitAppEndsWithCodeZero) {
  auto r = call("quit_app");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fw::Json());
  EXPECT_EQ(host().exit_code(), 0);
}

}  // namespace
}  // namespace shell_test
