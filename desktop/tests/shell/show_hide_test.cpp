// Bringing `main` back from the tray and hiding it there.
#include "shell/placement.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using ShowMain = ShellTest;

// Each start position is pushed in from the edges by rules that differ per side. Left, right and
// top keep 60 px, while the bottom only has to fit. On a 1920x1080 screen the 380x96 bar ends at x
// = 1920 - 380 - 60 = 1480 at most, and at y = 1080 - 96 = 984 at most. So (1600,20) becomes
// (1480,60), (30,1000) becomes (60,984), and (700,300) already fits and stays.
TEST_F(ShowMain, MovesAwayFromEdgesShowsAndFocuses) {
  struct Case {
    fw::PhysicalPosition from, to;
  };
  const Case cases[] = {
      {{10, 500}, {60, 500}},    {{1600, 20}, {1480, 60}}, {{700, 300}, {700, 300}},
      {{700, 1050}, {700, 984}}, {{30, 1000}, {60, 984}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from.x << "," << c.from.y);
    (void)main().hide();
    place_main(c.from.x, c.from.y, 380, 96);
    // Log lines of earlier rounds stay counted, so the check below compares the growth since this
    // point, not the total.
    const size_t logged = log_.count_starting("show_window:");
    ASSERT_TRUE(call("show_window").ok());
    EXPECT_EQ(main().position(), c.to);
    EXPECT_TRUE(main().visible());
    EXPECT_TRUE(main().focused());
    // A move is logged once and a position that already fits logs nothing, so the third case
    // expects a growth of 0.
    const bool moved = !(c.from == c.to);
    EXPECT_EQ(log_.count_starting("show_window:") - logged, moved ? 1u : 0u);
    if (moved) {
      EXPECT_TRUE(log_.has(
          fmt::format("show_window: 窗口从 ({},{}) 移到 ({},{}) 避免边缘吸附", c.from.x, c.from.y, c.to.x, c.to.y)));
    }
  }
}

// The margin is measured from the window's own monitor, not from x = 0: the left one starts at
// -1920, so -1915 becomes -1920 + 60 = -1860. A clamp against zero would throw the bar onto the
// other monitor.
TEST_F(ShowMain, NegativeMonitorAndUnreadablePosition) {
  set_monitors({monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1920, 1080)});
  place_main(-1915, 500, 380, 96);
  ASSERT_TRUE(pelno::shell::show_main_window(app()));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{-1860, 500}));
  EXPECT_TRUE(log_.has("show_window: 窗口从 (-1915,500) 移到 (-1860,500) 避免边缘吸附"));

  place_main(700, 300, 380, 96);
  // With its position unreadable the window counts as being at (0,0), whatever its real place. It
  // therefore leaves (700,300) for (60,60), and the log names (0,0) as the start.
  main().fail(WindowOp::OuterPosition, "no position");
  ASSERT_TRUE(pelno::shell::show_main_window(app()));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{60, 60}));
  EXPECT_TRUE(log_.has("show_window: 窗口从 (0,0) 移到 (60,60) 避免边缘吸附"));
}

// When the size cannot be read, the bar's 380 px times the monitor's scale stands in for it: 380 *
// 1.25 = 475, so x = 2560 - 475 - 60 = 2025. The real width of 72 would have left the window at
// 2400, since 2400 + 72 is still within 2500, so the result shows which width was used.
TEST_F(ShowMain, UnreadableSizeUsesTheScaledBar) {
  set_monitors({monitor(0, 0, 2560, 1440, 1.25)});
  place_main(2400, 700, 72, 96);
  main().fail(WindowOp::OuterSize, "no size");
  ASSERT_TRUE(pelno::shell::show_main_window(app()));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{2560 - 475 - 60, 700}));
}

TEST_F(ShowMain, WithoutMonitorItIsOnlyShown) {
  place_main(10, 10, 380, 96);
  (void)main().hide();
  // Without a monitor there are no edges to measure from. The move is skipped along with its log
  // line, (10,10) stays although it is within the margin, and showing still succeeds.
  main().fail(WindowOp::CurrentMonitor, "no monitor");
  ASSERT_TRUE(pelno::shell::show_main_window(app()));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{10, 10}));
  EXPECT_TRUE(main().visible());
  EXPECT_EQ(log_.count_starting("show_window:"), 0u);
}

// Undocking has to come before the edge check, because the margin must be worked out for the 380
// px bar and not for the 72 px tab. The tab sits flush right at 1920 - 72 = 1848, and the bar ends
// at 1480, 60 px further in than undocking alone would put it.
TEST_F(ShowMain, UndocksTheTabFirst) {
  place_main(1848, 300, 72, 96);
  state().main_docked = true;
  state().dock_edge = DockEdge::Right;
  ASSERT_TRUE(pelno::shell::show_main_window(app()));
  EXPECT_EQ(payloads("snapped"), std::vector<fw::Json>{false});
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{1920 - 380 - 60, 300}));
  // The deadline is the 1000 ms one, not unsnap's 500 ms.
  t_.clock().advance(900ms);
  // After 900 ms a 500 ms deadline would be long over. The further 100 ms land exactly on the 1000
  // ms deadline, which no longer counts as suppressed.
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));
  t_.clock().advance(100ms);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

// The expected visibility shows the order of steps: position, show, focus. A failed move or show
// leaves the window hidden, while a failed focus comes too late to undo the showing. Snap
// suppression is already on when the first of them fails.
TEST_F(ShowMain, Failures) {
  struct Case {
    WindowOp op;
    const char* error;
    bool visible_after;
  };
  const Case cases[] = {
      {WindowOp::SetPosition, "设置窗口位置失败: e", false},
      {WindowOp::Show, "显示窗口失败: e", false},
      {WindowOp::SetFocus, "窗口获取焦点失败: e", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The failure of the previous round must be lifted first, or the setup calls below and the
    // earlier steps of this round could still hit it.
    main().heal_all();
    (void)main().hide();
    // x = 10 lies within the margin, so a move is needed and SetPosition is really called.
    place_main(10, 500, 380, 96);
    main().fail(c.op, "e");
    auto r = call("show_window");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(main().visible(), c.visible_after);
    EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));
  }
  main().heal_all();
  // A docked window is undocked on the way, and the error of that step reaches the caller with its
  // own text, not wrapped in another message.
  state().main_docked = true;
  main().fail(WindowOp::SetSize, "e");
  auto r = call("show_window");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsnap 恢复窗口大小失败: e");

  host().remove_window("main");
  r = call("show_window");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到主窗口");
}

TEST_F(ShowMain, MinimizeHidesBothAndKeepsTheBubbleFlag) {
  add_popup();
  (void)host().window("popup")->show();
  state().popup_visible = true;
  ASSERT_TRUE(call("minimize_to_tray").ok());
  EXPECT_FALSE(main().visible());
  EXPECT_FALSE(host().headless_window("popup")->visible());
  // The flag outlives the hiding, so it must not be read as whether the popup window is on screen
  // at this moment.
  EXPECT_TRUE(state().popup_visible);
}

TEST_F(ShowMain, MinimizeWithoutPopupOrWithFailures) {
  ASSERT_TRUE(call("minimize_to_tray").ok());  // no popup window
  EXPECT_FALSE(main().visible());

  (void)main().show();
  add_popup();
  (void)host().window("popup")->show();
  // Both hides fail here, yet only the error of `main` comes back: a popup that will not hide is
  // passed over.
  host().headless_window("popup")->fail(WindowOp::Hide, "ignored");
  main().fail(WindowOp::Hide, "e");
  auto r = call("minimize_to_tray");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "隐藏窗口失败: e");

  host().headless_window("popup")->heal_all();
  host().remove_window("main");
  r = call("minimize_to_tray");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到主窗口");
  // The popup is hidden even though the command fails for want of `main`, so its hiding does not
  // depend on finding `main`.
  EXPECT_FALSE(host().headless_window("popup")->visible());
}

// A close from the window manager puts the windows away rather than ending
// them; the tray's way and a phone's offer (the panel) bring `main` back.
TEST_F(ShowMain, CloseRequestHidesAndTheWaysBackShowAgain) {
  add_popup();
  auto& popup = *host().headless_window("popup");
  // The panel comes last on purpose of the size check after the loop, which expects the 380x500
  // window that an expanded panel leaves behind.
  const std::vector<std::function<void()>> ways_back = {
      [&] { ASSERT_TRUE(call("show_window").ok()); },
      [&] {
        ASSERT_TRUE(call("toggle_panel", {{"expanded", true}}).ok());
      },
  };
  for (size_t i = 0; i < ways_back.size(); ++i) {
    SCOPED_TRACE(i);
    place_main(700, 300, 380, 96);
    (void)main().show();
    (void)popup.show();
    main().request_close();
    settle();
    EXPECT_FALSE(main().visible());
    EXPECT_FALSE(popup.visible());
    // The window must still exist after the close request, since both ways back show this same
    // window again.
    ASSERT_TRUE(host().window("main"));
    EXPECT_TRUE(log_.has("窗口 main 收到关闭请求，隐藏到托盘"));
    ways_back[i]();
    EXPECT_TRUE(main().visible());
    EXPECT_TRUE(main().focused());
  }
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 500}));

  // The bubble window closed alone is only hidden.
  (void)popup.show();
  popup.request_close();
  settle();
  EXPECT_FALSE(popup.visible());
  EXPECT_TRUE(host().window("popup"));
  EXPECT_TRUE(main().visible());
}

// Opening the panel on a shown window does not take the focus.
TEST_F(ShowMain, ThePanelOfAShownWindowKeepsTheFocusWhereItIs) {
  (void)main().show();
  // Showing may have given `main` the focus, so it is taken away before the panel opens; otherwise
  // the last check could not tell kept from newly taken.
  host().note_focus("");
  ASSERT_TRUE(call("toggle_panel", {{"expanded", true}}).ok());
  EXPECT_FALSE(main().focused());
}

}  // namespace
}  // namespace shell_test
