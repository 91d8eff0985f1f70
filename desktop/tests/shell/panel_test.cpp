// The panel commands, undocking and dragging, and the consent layout.
#include "shell/bubble.hpp"
#include "shell/placement.hpp"
#include "shell/window_events.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using Panel = ShellTest;

// Keeps the order in which the host recorded the events, not the order of the names asked for, and
// keeps repeats, so a comparison with its result also checks sequence and count. Events not named
// in `of` are dropped.
std::vector<std::string> names(const fw::headless::HeadlessHost& host, std::initializer_list<const char*> of) {
  std::vector<std::string> out;
  for (const auto& e : host.events())
    for (const char* n : of)
      if (e.event == n) out.push_back(e.event + "=" + e.payload.dump());
  return out;
}

// The panel is 380x500 times the monitor's scale, and it opens 60 physical pixels inside the edge
// it was docked to. On the right at scale 1.5 that gives x = 2560 - 570 - 60 = 1930.
TEST_F(Panel, ExpandOpensInsideTheDockEdge) {
  struct Case {
    fw::Monitor mon;
    DockEdge edge;
    fw::PhysicalPosition at;
    fw::PhysicalPosition to;
    fw::PhysicalSize size;
  };
  // The 60 gap is not scaled: at scale 2.0 the left case still lands on x = 60. The free
  // coordinate is kept unless the panel would leave the monitor, so y = 1300 becomes 1440 - 750 =
  // 690. Undocked, both coordinates are clamped that way, to 1920 - 380 = 1540 and 1080 - 500 =
  // 580. A monitor smaller than the panel pins it to the monitor's origin.
  const Case cases[] = {
      {monitor(0, 0, 2560, 1440, 1.5), DockEdge::Right, {2452, 400}, {1930, 400}, {570, 750}},
      {monitor(0, 0, 2560, 1440, 1.5), DockEdge::Top, {1000, 0}, {1000, 60}, {570, 750}},
      {monitor(0, 0, 2560, 1440, 1.5), DockEdge::Left, {0, 1300}, {60, 690}, {570, 750}},
      {monitor(0, 0, 1920, 1080), DockEdge::Undocked, {1700, 900}, {1540, 580}, {380, 500}},
      {monitor(0, 0, 360, 480), DockEdge::Right, {288, 100}, {0, 0}, {380, 500}},
      {monitor(0, 0, 3840, 2160, 2.0), DockEdge::Left, {0, 700}, {60, 700}, {760, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "edge=" << pelno::shell::edge_code(c.edge));
    host().clear();
    set_monitors({c.mon});
    place_main(c.at.x, c.at.y, 72, 96);
    state().main_docked = c.edge != DockEdge::Undocked;
    state().dock_edge = c.edge;
    ASSERT_TRUE(call("snap_expand").ok());
    EXPECT_EQ(main().position(), c.to);
    EXPECT_EQ(main().size(), c.size);
    EXPECT_FALSE(state().main_docked);
    EXPECT_EQ(state().dock_edge, DockEdge::Undocked);
    // The page hears that the window left the edge before it hears that the panel is open.
    EXPECT_EQ(names(host(), {"snapped", "expanded"}), (std::vector<std::string>{"snapped=false", "expanded=true"}));
  }
  // The fixture's sleep only records the requested duration, so this proves that the wait was
  // asked for without spending it.
  EXPECT_TRUE(slept(80ms));
  EXPECT_TRUE(
      log_.has("snap_expand: edge=2, scale=1.5, mon=(0,0,2560,1440), cur=(2452,400), panel_phys=(570x750), "
               "final=(1930,400)"));
  EXPECT_TRUE(
      log_.has("snap_expand: edge=0, scale=1, mon=(0,0,1920,1080), cur=(1700,900), panel_phys=(380x500), "
               "final=(1540,580)"));
}

// The snap deadline is overwritten, not extended to the later of the two: the 60000 ms set here
// would outlast the 1500 ms advance if expanding kept the longer one.
TEST_F(Panel, ExpandSuppressesBeforeMovingAndReplacesTheDeadline) {
  pelno::shell::suppress_snap_for(app(), 60000);
  place_main(0, 300, 72, 96);
  state().dock_edge = DockEdge::Left;
  ASSERT_TRUE(call("snap_expand").ok());
  t_.clock().advance(1500ms);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

TEST_F(Panel, ExpandFallbacksAndFailures) {
  place_main(0, 300, 72, 96);
  state().dock_edge = DockEdge::Left;
  // With the window at y = 300, a result of y = 0 can only come from the fallback position; x is
  // still 60, because the left edge decides it.
  main().fail(WindowOp::OuterPosition, "x");  // (0, 0) then
  ASSERT_TRUE(call("snap_expand").ok());
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{60, 0}));

  main().heal_all();
  // The monitor is looked up before any state is touched, so this failure leaves the window
  // docked.
  main().fail(WindowOp::CurrentMonitor, "x");
  state().main_docked = true;
  state().dock_edge = DockEdge::Left;
  auto r = call("snap_expand");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法获取显示器信息");
  EXPECT_TRUE(state().main_docked);  // nothing changed

  main().heal_all();
  host().clear();
  // By the time the move fails the dock state is already cleared, and it is not rolled back.
  // Snapping stays suppressed as well.
  main().fail(WindowOp::SetPosition, "p");
  r = call("snap_expand");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "snap_expand 设置窗口位置失败: p");
  EXPECT_FALSE(state().main_docked);
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));

  main().heal_all();
  // `expanded` is sent only after both the move and the resize succeeded. The events were cleared
  // before the failed move, so the check below covers both failures.
  main().fail(WindowOp::SetSize, "s");
  r = call("snap_expand");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "snap_expand 设置窗口大小失败: s");
  EXPECT_TRUE(host().events_named("expanded").empty());

  host().remove_window("main");
  r = call("snap_expand");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到主窗口");
}

// The tab is 72x96 times the scale and sits flush with the chosen side, keeping the window's y. On
// the right at scale 1.5 that is x = 2560 - 108 = 2452.
TEST_F(Panel, CollapseToTheNearerSide) {
  struct Case {
    fw::Monitor mon;
    fw::PhysicalPosition at;
    DockEdge edge;
    fw::PhysicalPosition to;
    fw::PhysicalSize tab;
  };
  // The third case is the tie: a 380 wide panel at x = 770 has 770 pixels free on both sides of a
  // 1920 monitor, and Right wins. The last case measures from the monitor's own origin: -1800 is
  // 120 from its left side at -1920, so the tab goes there and not to x = 0.
  const Case cases[] = {
      {monitor(0, 0, 2560, 1440, 1.5), {1930, 400}, DockEdge::Right, {2452, 400}, {108, 144}},
      {monitor(0, 0, 1920, 1080), {100, 300}, DockEdge::Left, {0, 300}, {72, 96}},
      {monitor(0, 0, 1920, 1080), {770, 300}, DockEdge::Right, {1848, 300}, {72, 96}},
      {monitor(-1920, 0, 1920, 1080, 1.25), {-1800, 200}, DockEdge::Left, {-1920, 200}, {90, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x);
    host().clear();
    set_monitors({c.mon});
    // Works back from the tab size to the open panel at the same scale. Multiplying first keeps
    // the integer division exact: 108 * 380 / 72 = 570 and 144 * 500 / 96 = 750.
    place_main(c.at.x, c.at.y, c.tab.width * 380 / 72, c.tab.height * 500 / 96);
    ASSERT_TRUE(call("collapse_or_snap", {{"toSnap", true}}).ok());
    EXPECT_EQ(main().position(), c.to);
    EXPECT_EQ(main().size(), c.tab);
    EXPECT_TRUE(state().main_docked);
    EXPECT_EQ(state().dock_edge, c.edge);
    EXPECT_EQ(names(host(), {"snapped", "snap-edge", "expanded"}),
              (std::vector<std::string>{"snapped=true", "snap-edge=" + std::to_string(pelno::shell::edge_code(c.edge)),
                                        "expanded=false"}));
  }
  EXPECT_TRUE(slept(30ms));
  EXPECT_TRUE(log_.has("collapse_or_snap: edge=1, cur=(-1800,200), snap=(-1920,200)"));
  // The recorded sleeps do not move the test clock, so the suppression left by the last collapse
  // lasts at most these 500 ms.
  t_.clock().advance(500ms);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

TEST_F(Panel, CollapseToTheBar) {
  place_main(1848, 300, 72, 96);
  state().main_docked = true;
  state().dock_edge = DockEdge::Right;
  ASSERT_TRUE(call("collapse_or_snap", {{"toSnap", false}}).ok());
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{1848, 300}));
  EXPECT_TRUE(state().main_docked);  // only the size changes
  EXPECT_EQ(state().dock_edge, DockEdge::Right);
  // `snapped` is in the filter to prove that it is absent: this branch reports only that the panel
  // closed.
  EXPECT_EQ(names(host(), {"snapped", "expanded"}), (std::vector<std::string>{"expanded=false"}));
}

TEST_F(Panel, CollapseFailures) {
  struct Case {
    bool to_snap;
    WindowOp op;
    const char* error;
    bool docked_after;
  };
  // The last column shows when the dock state is written: after the monitor lookup, but before the
  // resize and the move. A failure in either of those two leaves the window marked as docked,
  // while the bar branch never docks it.
  const Case cases[] = {
      {false, WindowOp::SetSize, "collapse_or_snap 设置收起大小失败: e", false},
      {true, WindowOp::CurrentMonitor, "无法获取显示器信息", false},
      {true, WindowOp::SetSize, "collapse_or_snap 设置贴边大小失败: e", true},
      {true, WindowOp::SetPosition, "collapse_or_snap 设置贴边位置失败: e", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    host().clear();
    main().heal_all();
    // Needed in each round, since the cases that fail late leave the flag set for the next one.
    state().main_docked = false;
    place_main(100, 300, 380, 500);
    main().fail(c.op, "e");
    auto r = call("collapse_or_snap", {{"toSnap", c.to_snap}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(state().main_docked, c.docked_after);
    EXPECT_TRUE(host().events_named("expanded").empty());
  }
  auto r = call("collapse_or_snap", {{"toSnap", "yes"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `toSnap` for command `collapse_or_snap`: invalid type: string \"yes\", expected a boolean");
}

// Only the height changes, between 500 and 96. Position stays, and no event is sent in either
// direction, unlike the expand and collapse commands.
TEST_F(Panel, TogglePanel) {
  place_main(500, 300, 380, 96);
  ASSERT_TRUE(call("toggle_panel", {{"expanded", true}}).ok());
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 500}));
  ASSERT_TRUE(call("toggle_panel", {{"expanded", false}}).ok());
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{500, 300}));
  EXPECT_TRUE(host().events().empty());

  main().fail(WindowOp::SetSize, "e");
  auto r = call("toggle_panel", {{"expanded", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "切换面板大小时设置窗口尺寸失败: e");
  r = call("toggle_panel");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `expanded` for command `toggle_panel`: command toggle_panel missing required key expanded");
}

TEST_F(Panel, UnsnapCommand) {
  place_main(500, 300, 380, 500);
  ASSERT_TRUE(call("unsnap").ok());
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
  EXPECT_EQ(payloads("snapped"), std::vector<fw::Json>{false});
}

// A docked window is first turned back into the 380x96 bar, so the drag moves the bar and not the
// tab.
TEST_F(Panel, DragWindowUndocksAndStartsTheDrag) {
  place_main(0, 300, 72, 96);
  state().main_docked = true;
  state().dock_edge = DockEdge::Left;
  ASSERT_TRUE(call("drag_window").ok());
  EXPECT_EQ(main().drag_count(), 1);
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
  EXPECT_EQ(payloads("snapped"), std::vector<fw::Json>{false});
  // The flag covers only the duration of the command; it is down again once the answer arrives.
  EXPECT_FALSE(state().window_dragging);
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));  // unsnap's 500 ms

  host().clear();
  ASSERT_TRUE(call("drag_window").ok());  // the bar, no bubble: no event
  EXPECT_TRUE(host().events().empty());
  EXPECT_EQ(main().drag_count(), 2);
}

TEST_F(Panel, DragWindowCancelsTheBubbleOnce) {
  add_popup();
  (void)host().window("popup")->show();
  state().popup_visible = true;
  // The clock does not move in this test, so the suppression can be gone at the end only because
  // the drag cleared it. Without docking there is no unsnap to set a new deadline.
  pelno::shell::suppress_snap_for(app(), 4000);
  ASSERT_TRUE(call("drag_window").ok());
  // The bubble window goes with its run: the page's hide_popup finds the
  // run over and leaves the window alone.
  EXPECT_FALSE(host().headless_window("popup")->visible());
  // The first drag already cleared `popup_visible`, so this one has nothing to cancel and sends no
  // second `popup-cancel`.
  ASSERT_TRUE(call("drag_window").ok());
  EXPECT_EQ(payloads("popup-cancel").size(), 1u);
  EXPECT_FALSE(state().popup_visible);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

TEST_F(Panel, DragWindowFailuresClearTheFlag) {
  main().fail(WindowOp::StartDragging, "no pointer");
  auto r = call("drag_window");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启动窗口拖动失败: no pointer");
  EXPECT_FALSE(state().window_dragging);

  main().heal_all();
  // Docked, so undocking comes first. Its failure ends the command before the drag starts, which
  // the drag count of 0 confirms.
  state().main_docked = true;
  main().fail(WindowOp::SetSize, "e");
  r = call("drag_window");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsnap 恢复窗口大小失败: e");
  EXPECT_FALSE(state().window_dragging);
  EXPECT_EQ(main().drag_count(), 0);

  host().remove_window("main");
  r = call("drag_window");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到主窗口");
  EXPECT_FALSE(state().window_dragging);
}

// ---- the consent layout ----

using Consent = ShellTest;

// The layout is 440x540 times the scale, here 660x810, centred at (2560 - 660) / 2 = 950 and (1440
// - 810) / 2 = 315. Leaving it restores the bar size at that top-left corner, not at the position
// from before.
TEST_F(Consent, OnCentresOffKeepsTheCorner) {
  set_monitors({monitor(0, 0, 2560, 1440, 1.5)});
  place_main(100, 100, 570, 144);
  auto r = call("set_legal_mode", {{"active", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fw::Json());
  EXPECT_TRUE(state().consent_mode);
  EXPECT_EQ(main().size(), (fw::PhysicalSize{660, 810}));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{950, 315}));
  // The deadline has to outlast a long reading time; leaving the layout ends it at once instead of
  // letting it run out.
  t_.clock().advance(59000ms);
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));

  // The size guard leaves the consent layout alone.
  pelno::shell::keep_panel_size(app());
  EXPECT_EQ(main().size(), (fw::PhysicalSize{660, 810}));

  ASSERT_TRUE(call("set_legal_mode", {{"active", false}}).ok());
  EXPECT_FALSE(state().consent_mode);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
  EXPECT_EQ(main().size(), (fw::PhysicalSize{570, 144}));
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{950, 315}));
}

TEST_F(Consent, NegativeMonitorAndFallbacks) {
  set_monitors({monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1920, 1080)});
  place_main(-1500, 100, 380, 96);
  ASSERT_TRUE(call("set_legal_mode", {{"active", true}}).ok());
  // Centring adds the monitor's origin: (1920 - 440) / 2 = 740 from its left side at -1920.
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{-1920 + 740, 270}));

  place_main(100, 100, 380, 96);
  // Without a monitor there is nothing to centre on, so the window stays put. A failed resize is
  // ignored too, and the command still succeeds.
  main().fail(WindowOp::CurrentMonitor, "x");
  main().fail(WindowOp::SetSize, "ignored");
  ASSERT_TRUE(call("set_legal_mode", {{"active", true}}).ok());
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{100, 100}));
}

// Switching off is not tied to an earlier switching on: it clears a deadline set by someone else
// and resizes to the bar, yet leaves the dock state as it was.
TEST_F(Consent, OffWithoutOnClearsAnyDeadline) {
  place_main(0, 300, 72, 96);
  state().main_docked = true;
  state().dock_edge = DockEdge::Left;
  pelno::shell::suppress_snap_for(app(), 4000);
  ASSERT_TRUE(call("set_legal_mode", {{"active", false}}).ok());
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
  EXPECT_TRUE(state().main_docked);
  EXPECT_EQ(state().dock_edge, DockEdge::Left);
}

TEST_F(Consent, WithoutMainNothingChanges) {
  host().remove_window("main");
  pelno::shell::suppress_snap_for(app(), 4000);
  auto r = call("set_legal_mode", {{"active", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "窗口不存在");
  EXPECT_FALSE(state().consent_mode);
  // The window is still gone, so getting the argument error shows that arguments are decoded
  // before the window is looked up. The string "true" is not accepted as a boolean.
  r = call("set_legal_mode", {{"active", "true"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `active` for command `set_legal_mode`: invalid type: string \"true\", expected a boolean");
}

}  // namespace
}  // namespace shell_test
