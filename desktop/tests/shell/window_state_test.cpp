// The shared window state, the snap suppression and undocking.
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using pelno::shell::SnapSuppression;

// The rule takes the current time as an argument, so every moment here is computed from one t0 and
// nothing waits.
TEST(SnapSuppressionRule, DeadlineIsStrictAndReplaced) {
  SnapSuppression s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.is_suppressed(t0));
  s.suppress_for(t0, 500ms);
  EXPECT_TRUE(s.is_suppressed(t0));
  EXPECT_TRUE(s.is_suppressed(t0 + 499ms));
  EXPECT_FALSE(s.is_suppressed(t0 + 500ms));  // at the deadline itself
  EXPECT_FALSE(s.is_suppressed(t0 + 501ms));
  EXPECT_TRUE(s.deadline());  // a passed deadline stays stored

  s.suppress_for(t0, 60000ms);
  // The new deadline is t0 + 10 + 500 = t0 + 510 ms. Had the longer one won, the check at 510 ms
  // would still report suppression.
  s.suppress_for(t0 + 10ms, 500ms);  // the shorter one replaces the longer
  EXPECT_TRUE(s.is_suppressed(t0 + 509ms));
  EXPECT_FALSE(s.is_suppressed(t0 + 510ms));

  s.clear();
  EXPECT_FALSE(s.deadline());
  s.clear();  // nothing stored: nothing changes
  EXPECT_FALSE(s.is_suppressed(t0));
}

// A plain TestApp is used instead of the ShellTest fixture, so the state and timings read here are
// those of a new app that no fixture code has touched.
TEST(WindowStateStart, StartsClear) {
  testkit::TestApp t;
  auto& st = pelno::shell::window_state(t.handle());
  EXPECT_FALSE(st.popup_visible);
  EXPECT_FALSE(st.main_docked);
  EXPECT_FALSE(st.window_dragging);
  EXPECT_FALSE(st.snap_in_progress);
  EXPECT_FALSE(st.consent_mode);
  EXPECT_EQ(st.dock_edge, DockEdge::Undocked);
  EXPECT_EQ(st.last_resize_ms, 0);
  EXPECT_FALSE(st.pending_snap_check);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(t.handle()));
  auto& tm = pelno::shell::shell_timings(t.handle());
  EXPECT_EQ(tm.snap_check_delay, 300ms);
  EXPECT_EQ(tm.resize_gate, 50ms);
  EXPECT_EQ(tm.panel_reset_wait, 50ms);
  EXPECT_EQ(tm.hide_popup_wait, 200ms);
}

using WindowStateTest = ShellTest;

// The deadline is held against the app's clock, which the test moves by hand, so 500 ms pass at
// once. The 60000 ms deadline is then ended by clearing it, without the clock moving.
TEST_F(WindowStateTest, SuppressionRunsOnTheAppClock) {
  pelno::shell::suppress_snap_for(app(), 500);
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));
  t_.clock().advance(500ms);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
  pelno::shell::suppress_snap_for(app(), 60000);
  pelno::shell::clear_snap_suppression(app());
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

// The bar keeps the tab's corner where it can and is otherwise moved just far enough to fit,
// without the 60 px margin of show_main_window. On the 800x600 screen the tab at (728,560) gives x
// = 800 - 380 = 420 and y = 600 - 96 = 504. At scale 2 the bar is 760 px wide, so x = 2560 - 760 =
// 1800.
TEST_F(WindowStateTest, UnsnapTurnsTheTabIntoABarWhollyOnItsMonitor) {
  struct Case {
    fw::Monitor mon;
    fw::PhysicalPosition tab;
    DockEdge edge;
    fw::PhysicalPosition bar;
  };
  const Case cases[] = {
      {monitor(0, 0, 1920, 1080), {1848, 300}, DockEdge::Right, {1540, 300}},  // right: moved in, not past the edge
      {monitor(0, 0, 1920, 1080), {0, 300}, DockEdge::Left, {0, 300}},         // left: in place
      {monitor(0, 0, 1920, 1080), {1800, 0}, DockEdge::Top, {1540, 0}},        // top, near the right corner
      {monitor(0, 0, 800, 600), {728, 560}, DockEdge::Right, {420, 504}},      // small screen, tab low down
      {monitor(0, 0, 2560, 1600, 2.0), {2416, 300}, DockEdge::Right, {1800, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tab at " << c.tab.x << "," << c.tab.y);
    set_monitors({c.mon});
    // Both scales in the table are whole numbers, so the cast loses nothing; a case such as 1.25
    // would need another way to work out the sizes.
    const uint32_t s = static_cast<uint32_t>(c.mon.scale_factor);
    place_main(c.tab.x, c.tab.y, 72 * s, 96 * s);
    // Undocking clears these two fields, so each round has to dock the window again.
    state().main_docked = true;
    state().dock_edge = c.edge;
    // Drops the events of the previous round, so that exactly one `snapped` payload is expected
    // each time.
    host().clear();
    ASSERT_TRUE(pelno::shell::unsnap_window(app()));
    EXPECT_EQ(main().size(), (fw::PhysicalSize{380 * s, 96 * s}));
    EXPECT_EQ(main().position(), c.bar);
    EXPECT_FALSE(state().main_docked);
    EXPECT_EQ(state().dock_edge, DockEdge::Undocked);
    EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));
    EXPECT_EQ(payloads("snapped"), std::vector<fw::Json>{false});
  }
}

// Undocking does not require a docked window: the size stays 380x96, `snapped` false is sent all
// the same, and no `popup-hide` goes out with it.
TEST_F(WindowStateTest, UnsnapOnTheBarStillAnnounces) {
  place_main(500, 300, 380, 96);
  ASSERT_TRUE(pelno::shell::unsnap_window(app()));
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
  EXPECT_EQ(payloads("snapped"), std::vector<fw::Json>{false});
  EXPECT_TRUE(host().events_named("popup-hide").empty());
}

// The docked flag, the edge and the suppression are all changed before `main` is looked up, and
// the error does not roll them back. A caller that gets this error must therefore treat the window
// as undocked.
TEST_F(WindowStateTest, UnsnapWithoutMainKeepsItsFirstSteps) {
  state().main_docked = true;
  state().dock_edge = DockEdge::Left;
  host().remove_window("main");
  auto r = pelno::shell::unsnap_window(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到主窗口");
  EXPECT_FALSE(state().main_docked);
  EXPECT_EQ(state().dock_edge, DockEdge::Undocked);
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));
  // Undocking on its own suppresses snapping for 500 ms, and the deadline itself already counts as
  // over.
  t_.clock().advance(500ms);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

// The event follows a successful resize, so a failure leaves listeners untold. The state is then
// split: the docked flag is already cleared while the window keeps its 72x96 tab size.
TEST_F(WindowStateTest, UnsnapResizeFailureSendsNothing) {
  place_main(0, 300, 72, 96);
  state().main_docked = true;
  main().fail(WindowOp::SetSize, "boom");
  auto r = pelno::shell::unsnap_window(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsnap 恢复窗口大小失败: boom");
  EXPECT_EQ(main().size(), (fw::PhysicalSize{72, 96}));
  EXPECT_FALSE(state().main_docked);
  EXPECT_TRUE(host().events_named("snapped").empty());
}

}  // namespace
}  // namespace shell_test
