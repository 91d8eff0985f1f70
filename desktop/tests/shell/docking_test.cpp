// Window events: the docking check after the last move of `main`, the
// bubble cancel, and the size guard after a resize.
#include "shell/bubble.hpp"
#include "shell/placement.hpp"
#include "shell/window_events.hpp"
#include "shell_fixture.hpp"
#include "support/wait.hpp"

namespace shell_test {
namespace {

class Docking : public ShellTest {
 protected:
  // The user drags `main` to `to`: one move event, delivered.
  void drag_to(int32_t x, int32_t y) {
    main().move_to({x, y});
    settle();
  }
  // Fires the waiting docking checks and delivers what they cause.
  size_t fire() {
    size_t n = timers_->fire();
    settle();
    return n;
  }
};

TEST_F(Docking, RestingNearTheLeftEdgeDocks) {
  place_main(500, 200, 380, 96);
  drag_to(30, 200);
  EXPECT_EQ(timers_->pending(), std::vector<std::chrono::milliseconds>{300ms});
  EXPECT_EQ(fire(), 1u);
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{0, 200}));
  EXPECT_EQ(main().size(), (fw::PhysicalSize{72, 96}));
  EXPECT_TRUE(state().main_docked);
  EXPECT_EQ(state().dock_edge, DockEdge::Left);
  EXPECT_FALSE(state().snap_in_progress);
  ASSERT_GE(payloads("snapped").size(), 1u);
  EXPECT_EQ(payloads("snapped")[0], fw::Json(true));
  EXPECT_EQ(payloads("snap-edge")[0], fw::Json(1));
  // Its own move schedules one more check, which docks at the same place.
  EXPECT_EQ(fire(), 1u);
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{0, 200}));
  EXPECT_EQ(payloads("snap-edge"), (std::vector<fw::Json>{1, 1}));
  EXPECT_EQ(fire(), 0u);
}

TEST_F(Docking, EdgesByGaps) {
  struct Case {
    fw::Monitor mon;
    fw::PhysicalPosition at;
    uint32_t width;
    DockEdge edge;
    fw::PhysicalPosition to;
  };
  const Case cases[] = {
      {monitor(0, 0, 1920, 1080), {20, 20}, 380, DockEdge::Left, {0, 0}},
      {monitor(0, 0, 1920, 1080), {700, 10}, 380, DockEdge::Top, {700, 0}},
      {monitor(0, 0, 2560, 1440, 1.5), {2560 - 570 - 10, 400}, 570, DockEdge::Right, {2452, 400}},
      {monitor(0, 0, 1920, 1080), {40, 40}, 1840, DockEdge::Undocked, {40, 40}},
      {monitor(0, 0, 1920, 1080), {39, 500}, 380, DockEdge::Left, {0, 500}},
      {monitor(-1920, -100, 1920, 1080), {-1900, 300}, 380, DockEdge::Left, {-1920, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x << "," << c.at.y);
    set_monitors({c.mon});
    state().main_docked = false;
    state().dock_edge = DockEdge::Undocked;
    place_main(c.at.x + 300, c.at.y + 300, c.width, 96);
    drag_to(c.at.x, c.at.y);
    fire();
    EXPECT_EQ(main().position(), c.to);
    EXPECT_EQ(state().dock_edge, c.edge);
    EXPECT_EQ(state().main_docked, c.edge != DockEdge::Undocked);
    timers_->fire();  // the follow-up checks
    settle();
  }
}

TEST_F(Docking, UnreadableScaleUsesA72PixelTab) {
  set_monitors({monitor(0, 0, 2560, 1440, 1.5)});
  place_main(1000, 400, 570, 144);
  main().fail(WindowOp::ScaleFactor, "x");
  drag_to(2560 - 570 - 10, 400);
  fire();
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{2560 - 72, 400}));
  EXPECT_EQ(state().dock_edge, DockEdge::Right);
}

TEST_F(Docking, EveryMoveReplacesTheWaitingCheck) {
  place_main(500, 200, 380, 96);
  drag_to(400, 200);
  drag_to(30, 200);
  EXPECT_EQ(timers_->pending().size(), 1u);  // the first was aborted
  EXPECT_EQ(fire(), 1u);
  EXPECT_EQ(state().dock_edge, DockEdge::Left);
}

TEST_F(Docking, BubbleAndSuppressionDeferTheCheck) {
  place_main(500, 200, 380, 96);
  pelno::shell::suppress_snap_for(app(), 1000);
  drag_to(30, 200);
  fire();
  EXPECT_FALSE(state().main_docked);
  EXPECT_EQ(timers_->pending(), std::vector<std::chrono::milliseconds>{300ms});  // a detached follow-up

  state().popup_visible = true;
  t_.clock().advance(1000ms);
  fire();
  EXPECT_FALSE(state().main_docked);
  EXPECT_EQ(timers_->pending().size(), 1u);

  state().popup_visible = false;
  fire();
  EXPECT_TRUE(state().main_docked);
  EXPECT_EQ(state().dock_edge, DockEdge::Left);
}

// Where the program itself puts the window as it leaves its tab or opens
// as the panel, the window stays: no docking check docks it there, however
// near the edge; a move away from there (the user's) docks as ever.
TEST_F(Docking, AWindowThatLeftItsTabOrOpenedAsThePanelStaysUntilMoved) {
  struct Case {
    const char* name;
    fw::PhysicalPosition tab;
    DockEdge edge;
    std::vector<const char*> commands;  // what the page sends
    fw::PhysicalPosition at;            // where the panel stands then
    fw::PhysicalPosition user_move;     // a move of the user's that docks
  };
  const Case cases[] = {
      // A file offer while docked: unsnap, then the panel.
      {"offer at the right edge", {1848, 300}, DockEdge::Right, {"unsnap", "toggle_panel"}, {1540, 300}, {1545, 300}},
      {"offer at the left edge", {0, 300}, DockEdge::Left, {"unsnap", "toggle_panel"}, {0, 300}, {5, 300}},
      {"offer at the top edge", {900, 0}, DockEdge::Top, {"unsnap", "toggle_panel"}, {900, 0}, {900, 10}},
      {"offer low at the right edge",
       {1848, 1000},
       DockEdge::Right,
       {"unsnap", "toggle_panel"},
       {1540, 580},
       {1545, 580}},
      // A click on a tab docked in the top-left corner opens the panel on the top edge.
      {"expand from the corner", {0, 0}, DockEdge::Left, {"snap_expand"}, {60, 0}, {60, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_main(c.tab.x, c.tab.y, 72, 96);
    state().main_docked = true;
    state().dock_edge = c.edge;
    for (const char* cmd : c.commands) {
      fw::Json args = fw::Json::object();
      if (std::string(cmd) == "toggle_panel") args["expanded"] = true;
      ASSERT_TRUE(call(cmd, args).ok()) << cmd;
    }
    settle();
    EXPECT_EQ(main().position(), c.at);
    EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 500}));
    // The window manager answers the program's own move with one of its own
    // to the same place; checks run long after every suppression.
    main().move_to(c.at);
    settle();
    t_.clock().advance(2000ms);
    for (int i = 0; i < 3; ++i) fire();
    EXPECT_FALSE(state().main_docked);
    EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 500}));
    EXPECT_EQ(main().position(), c.at);

    drag_to(c.user_move.x, c.user_move.y);
    fire();
    EXPECT_TRUE(state().main_docked);
    EXPECT_EQ(main().size(), (fw::PhysicalSize{72, 96}));
    while (fire() > 0) {
    }
    state().main_docked = false;
  }
}

// A docked tab that something other than the page moves off its edge (the
// window manager's Alt-drag, a tool that moves windows) is no longer docked:
// where it comes to rest it becomes the bar, wholly on its monitor, and stays
// there; a click then opens the panel where it stands, not at the old edge.
TEST_F(Docking, ATabMovedOffItsEdgeBecomesTheBarWhereItRests) {
  struct Case {
    const char* name;
    fw::PhysicalPosition tab;
    DockEdge edge;
    fw::PhysicalPosition moved_to;
    fw::PhysicalPosition bar;  // where the bar stands then
  };
  const Case cases[] = {
      {"from the left edge to the middle", {0, 300}, DockEdge::Left, {924, 492}, {924, 492}},
      {"from the right edge to the middle", {1848, 300}, DockEdge::Right, {900, 500}, {900, 500}},
      {"from the top edge to the middle", {900, 0}, DockEdge::Top, {900, 500}, {900, 500}},
      // 100 px from the right edge as the tab: the bar moves in to fit.
      {"from the left edge to near the right", {0, 300}, DockEdge::Left, {1748, 300}, {1540, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_main(c.tab.x, c.tab.y, 72, 96);
    state().main_docked = true;  // as docking leaves it: no placement of the program's own
    state().dock_edge = c.edge;
    pelno::shell::forget_program_placement(app());
    host().clear();
    drag_to(c.moved_to.x, c.moved_to.y);
    fire();
    EXPECT_FALSE(state().main_docked);
    EXPECT_EQ(state().dock_edge, DockEdge::Undocked);
    EXPECT_EQ(payloads("snapped"), std::vector<fw::Json>{false});
    EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
    EXPECT_EQ(main().position(), c.bar);
    // It stays the bar there, checks long after the suppression included.
    t_.clock().advance(2000ms);
    while (fire() > 0) {
    }
    EXPECT_FALSE(state().main_docked);
    EXPECT_EQ(main().position(), c.bar);
    // The panel opens where the bar stands (kept on the monitor).
    ASSERT_TRUE(call("snap_expand").ok());
    settle();
    EXPECT_EQ(main().position(), (fw::PhysicalPosition{c.bar.x, std::min(c.bar.y, 1080 - 500)}));
    t_.clock().advance(2000ms);
    while (fire() > 0) {
    }
  }
  // Moved along its edge, a tab stays docked there.
  place_main(1848, 300, 72, 96);
  state().main_docked = true;
  state().dock_edge = DockEdge::Right;
  host().clear();
  drag_to(1840, 600);
  fire();
  EXPECT_TRUE(state().main_docked);
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{1848, 600}));
  EXPECT_EQ(main().size(), (fw::PhysicalSize{72, 96}));
  EXPECT_EQ(payloads("snapped"), std::vector<fw::Json>{true});
}

// A click on the tab while a docking check is under way (it has read where
// the tab stands and is about to put it there again) still opens the
// panel: the check and the program's own placements take turns.
TEST_F(Docking, AClickOnTheTabDuringADockingCheckOpensThePanel) {
  place_main(0, 0, 72, 96);  // docked in the corner; the check of its own move is due
  state().main_docked = true;
  state().dock_edge = DockEdge::Left;
  std::future<fw::Result<fw::Json>> expand;
  main().before(fw::headless::WindowOp::SetPosition, [&] {
    expand = std::async(std::launch::async, [this] { return call("snap_expand"); });
    (void)expand.wait_for(200ms);  // ample for the expand, unless it waits for the check
  });
  pelno::shell::snap_to_edge(app());
  ASSERT_TRUE(expand.valid());
  ASSERT_TRUE(expand.get().ok());
  settle();
  EXPECT_FALSE(state().main_docked);
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{60, 0}));
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 500}));
  EXPECT_EQ(payloads("snapped").back(), fw::Json(false));
}

TEST_F(Docking, ThePanelOpensWhollyOnScreenWithoutTakingTheBubbleDown) {
  place_main(500, 900, 380, 96);
  state().popup_visible = true;  // a bubble run whose suppression has passed
  ASSERT_TRUE(call("toggle_panel", {{"expanded", true}}).ok());
  settle();
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{500, 580}));
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 500}));
  EXPECT_TRUE(state().popup_visible);
  EXPECT_TRUE(host().events_named("popup-cancel").empty());

  // With room below, the panel opens in place and nothing is suppressed.
  place_main(500, 300, 380, 96);
  pelno::shell::clear_snap_suppression(app());
  ASSERT_TRUE(call("toggle_panel", {{"expanded", true}}).ok());
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{500, 300}));
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

TEST_F(Docking, ConsentLayoutStopsTheChecks) {
  place_main(500, 200, 380, 96);
  state().consent_mode = true;
  drag_to(30, 200);
  fire();
  EXPECT_FALSE(state().main_docked);
  EXPECT_TRUE(timers_->pending().empty());
}

TEST_F(Docking, ACheckInProgressIsNotEnteredTwice) {
  place_main(30, 200, 380, 96);
  state().snap_in_progress = true;
  pelno::shell::snap_to_edge(app());
  EXPECT_FALSE(state().main_docked);
  EXPECT_TRUE(state().snap_in_progress);
  state().snap_in_progress = false;
}

TEST_F(Docking, FailedQueriesEndTheCheckQuietly) {
  place_main(30, 200, 380, 96);
  for (auto op : {WindowOp::OuterPosition, WindowOp::CurrentMonitor, WindowOp::OuterSize}) {
    main().heal_all();
    main().fail(op, "x");
    pelno::shell::snap_to_edge(app());
    EXPECT_FALSE(state().main_docked);
    EXPECT_FALSE(state().snap_in_progress);
  }
  main().heal_all();
  main().fail(WindowOp::SetSize, "x");  // ignored
  pelno::shell::snap_to_edge(app());
  EXPECT_TRUE(state().main_docked);
  EXPECT_EQ(main().position(), (fw::PhysicalPosition{0, 200}));
}

TEST_F(Docking, AMoveTakesTheShowingBubbleDown) {
  enable_size_guard();
  add_popup();
  place_main(700, 300, 380, 96);
  ASSERT_TRUE(call("show_popup", {{"title", "t"}, {"message", "m"}}));
  drag_to(710, 300);  // within the 4000 ms: kept
  EXPECT_TRUE(state().popup_visible);
  EXPECT_TRUE(host().events_named("popup-cancel").empty());

  t_.clock().advance(4000ms);
  drag_to(720, 300);
  EXPECT_FALSE(state().popup_visible);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
  EXPECT_EQ(payloads("popup-cancel"), std::vector<fw::Json>{fw::Json()});
  // The cancel hides the bubble window itself: the page's hide_popup that
  // follows finds the flag clear and does nothing to the window.
  EXPECT_FALSE(host().headless_window("popup")->visible());
  ASSERT_TRUE(call("hide_popup"));
  EXPECT_FALSE(host().headless_window("popup")->visible());
  EXPECT_FALSE(state().main_docked);
  // The tab size, then the size guard brings the bar back.
  EXPECT_TRUE(eventually([&] { return main().size() == fw::PhysicalSize{380, 96}; }));
}

TEST_F(Docking, BubbleCancelWithoutMainStillAnnounces) {
  state().popup_visible = true;
  auto other = host().headless_window("main");
  host().remove_window("main");
  // A move of the (now unknown) main window object: the handler looks
  // `main` up by label and finds none.
  other->move_to({5, 5});
  settle();
  EXPECT_EQ(payloads("popup-cancel").size(), 1u);
}

TEST_F(Docking, MovesOfThePopupAreIgnored) {
  add_popup();
  host().headless_window("popup")->move_to({30, 30});
  settle();
  EXPECT_TRUE(timers_->pending().empty());
}

TEST_F(Docking, ResizeGateAndSizeGuard) {
  // A long gate, so the guard's own resize surely falls within it.
  enable_size_guard(std::chrono::minutes(10));
  place_main(500, 200, 390, 96);
  main().resize_to({390, 97});
  settle();
  const int64_t first = state().last_resize_ms;
  EXPECT_GT(first, 0);
  EXPECT_TRUE(eventually([&] { return main().size() == fw::PhysicalSize{380, 96}; }));
  settle();
  // The guard's own resize came within the gate: no second thread.
  EXPECT_EQ(state().last_resize_ms, first);

  t_.clock().advance(std::chrono::minutes(10));
  main().resize_to({380, 300});
  settle();
  EXPECT_GT(state().last_resize_ms, first);
  EXPECT_TRUE(eventually([&] { return main().size() == fw::PhysicalSize{380, 500}; }));
}

TEST_F(Docking, NoGuardBeforeTheEpoch) {
  enable_size_guard();
  t_.clock().advance(std::chrono::milliseconds(-t_.clock().unix_millis() - 1000000));
  main().resize_to({390, 96});
  settle();
  EXPECT_EQ(state().last_resize_ms, 0);
}

TEST_F(Docking, SizeGuardLeavesOwnedForms) {
  place_main(500, 200, 390, 96);
  for (auto* flag : {&state().window_dragging, &state().main_docked, &state().popup_visible, &state().consent_mode}) {
    flag->store(true);
    pelno::shell::keep_panel_size(app());
    EXPECT_EQ(main().size(), (fw::PhysicalSize{390, 96}));
    flag->store(false);
  }
  set_monitors({monitor(0, 0, 2560, 1440, 1.5)});
  place_main(500, 200, 570, 700);
  pelno::shell::keep_panel_size(app());
  EXPECT_EQ(main().size(), (fw::PhysicalSize{570, 750}));  // 380 x 500 at 1.5
  main().fail(WindowOp::ScaleFactor, "x");
  place_main(500, 200, 570, 750);
  pelno::shell::keep_panel_size(app());  // taken at 1.0: too wide, nearer the panel height
  EXPECT_EQ(main().size(), (fw::PhysicalSize{570, 750}));
}

}  // namespace
}  // namespace shell_test

namespace shell_test {
namespace {

// The program's own timer: the check runs on the run time after a short
// (shortened) delay, and a later move aborts the waiting one.
TEST(DockingOnTheRunTime, ChecksRunAfterTheLastMove) {
  CaptureLogger log;
  fw::log::ScopedLogger guard(&log);
  testkit::TestApp t;
  auto app = t.handle();
  pelno::shell::shell_timings(app).snap_check_delay = 30ms;
  std::weak_ptr<fw::AppCore> weak = app.core();
  t.host().set_window_event_handler([weak](fw::Window& w, const fw::WindowEvent& e) {
    if (auto core = weak.lock()) pelno::shell::on_window_event(fw::AppHandle(std::move(core)), w, e);
  });
  ASSERT_TRUE(t.host().create_window(main_record()));
  auto main = t.host().headless_window("main");
  main->move_to({10, 300});
  main->move_to({500, 300});  // aborts the check of the first move
  ASSERT_TRUE(t.host().settle());
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(pelno::shell::window_state(app).main_docked);
  main->move_to({1910 - 380, 300});
  ASSERT_TRUE(t.host().wait_for("snap-edge", testsupport::kGenerousWait));
  EXPECT_EQ(main->position(), (fw::PhysicalPosition{1848, 300}));
  EXPECT_EQ(pelno::shell::window_state(app).dock_edge, DockEdge::Right);
  t.host().settle();
}

}  // namespace
}  // namespace shell_test
