// The bubble window beside `main`.
#include "shell/bubble.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

// Adds the bubble window that the base fixture does not open by itself. popup() looks the window
// up anew and dereferences the result, so it must not be called once a test has removed that
// window.
class Bubble : public ShellTest {
 protected:
  Bubble() { add_popup(); }
  HeadlessWindow& popup() { return *host().headless_window("popup"); }
};

TEST_F(Bubble, ShowPlacesEmitsAndShows) {
  place_main(1500, 500, 380, 96);
  auto r = call("show_popup", {{"title", "标题"}, {"message", "内容"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fw::Json(0));
  EXPECT_EQ(payloads("popup-content"),
            std::vector<fw::Json>{fw::Json({{"title", "标题"}, {"message", "内容"}, {"pos", "left"}})});
  // The bubble is 300 x 88 and goes left of the main window with a gap of 10: x = 1500 - 300 - 10
  // = 1190. Vertically it is centred on it: y = 500 + (96 - 88) / 2 = 504.
  EXPECT_EQ(popup().position(), (fw::PhysicalPosition{1190, 504}));
  EXPECT_EQ(popup().size(), (fw::PhysicalSize{300, 88}));
  EXPECT_TRUE(popup().visible());
  EXPECT_TRUE(state().popup_visible);
  EXPECT_TRUE(log_.has("show_popup: edge=0, effective_edge=0, popup_pos=(1190,504), side=left"));
}

TEST_F(Bubble, AnswersTheEffectiveEdge) {
  place_main(0, 300, 72, 96);
  // Top answers 1 like Left, so the page sees only three codes. The window stays at x = 0
  // throughout and Right still gives 2: the docked edge in the state decides, not the position.
  for (auto [edge, want] :
       {std::pair{DockEdge::Top, 1}, {DockEdge::Left, 1}, {DockEdge::Right, 2}, {DockEdge::Undocked, 0}}) {
    state().dock_edge = edge;
    auto r = call("show_popup", {{"title", "t"}, {"message", "m"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fw::Json(want)) << pelno::shell::edge_code(edge);
  }
}

TEST_F(Bubble, OnlyTheFirstShowOfARunStartsTheSuppression) {
  place_main(700, 300, 380, 96);
  ASSERT_TRUE(call("show_popup", {{"title", "a"}, {"message", "b"}}));
  t_.clock().advance(3000ms);
  // This second show falls within the first one's run and must not restart the time. Had it done
  // so, only 1000 ms would have passed at the check below.
  ASSERT_TRUE(call("show_popup", {{"title", "c"}, {"message", "d"}}));
  t_.clock().advance(1000ms);  // 4000 ms after the first: passed
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
}

TEST_F(Bubble, PlacementFallsBackToTheOrigin) {
  place_main(1500, 500, 380, 96);
  main().fail(WindowOp::CurrentMonitor, "x");
  // The fallback is the origin with side "right", the same for every failure here. Each one is
  // healed before the next, so that each is tested alone.
  EXPECT_EQ(pelno::shell::popup_bubble_position(app()), (pelno::shell::geometry::BubblePlacement{0, 0, "right"}));
  main().heal_all();
  main().fail(WindowOp::OuterPosition, "x");
  EXPECT_EQ(pelno::shell::popup_bubble_position(app()), (pelno::shell::geometry::BubblePlacement{0, 0, "right"}));
  main().heal_all();
  place_main(5000, 5000, 380, 96);  // on no monitor
  EXPECT_EQ(pelno::shell::popup_bubble_position(app()), (pelno::shell::geometry::BubblePlacement{0, 0, "right"}));
  // Removed last, since main() has no window to return afterwards. The show below must still
  // succeed and put the bubble at the origin.
  host().remove_window("main");
  EXPECT_EQ(pelno::shell::popup_bubble_position(app()), (pelno::shell::geometry::BubblePlacement{0, 0, "right"}));
  auto r = call("show_popup", {{"title", "t"}, {"message", "m"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(popup().position(), (fw::PhysicalPosition{0, 0}));
}

TEST_F(Bubble, ScaleAndSizeFallbacks) {
  set_monitors({monitor(0, 0, 2560, 1440, 1.5)});
  place_main(2452, 1380, 108, 144);
  main().fail(WindowOp::OuterSize, "x");  // the scaled tab stands for it
  // At scale 1.5 the tab is 108 x 144, the bubble 450 x 132 and the gap 15, so x = 2452 - 450 - 15
  // = 1987. Centred, y would be 1386, but the bubble would then pass the bottom edge, so y is held
  // at 1440 - 132 = 1308.
  EXPECT_EQ(pelno::shell::popup_bubble_position(app()), (pelno::shell::geometry::BubblePlacement{1987, 1308, "left"}));
  main().fail(WindowOp::ScaleFactor, "x");  // 1.0: a 72 x 96 tab, a 300 x 88 bubble
  // The size failure is still in force, so both fallbacks apply together: x = 2452 - 300 - 10 =
  // 2142, and y is held at 1440 - 88 = 1352.
  EXPECT_EQ(pelno::shell::popup_bubble_position(app()), (pelno::shell::geometry::BubblePlacement{2142, 1352, "left"}));
}

TEST_F(Bubble, WindowFailuresAreIgnored) {
  place_main(1500, 500, 380, 96);
  popup().fail(WindowOp::SetSize, "x");
  popup().fail(WindowOp::SetPosition, "x");
  auto r = call("show_popup", {{"title", "t"}, {"message", "m"}});
  ASSERT_TRUE(r);
  // Size and position are best effort: a bubble in the wrong place is still shown, because its
  // message matters more than where it appears.
  EXPECT_TRUE(popup().visible());
}

// The state, the content event and the snap suppression do not depend on the window, so a missing
// bubble must not skip them; otherwise the later hide would have no run to end.
TEST_F(Bubble, WithoutPopupWindowStillRunsTheRun) {
  host().remove_window("popup");
  place_main(1500, 500, 380, 96);
  auto r = call("show_popup", {{"title", "t"}, {"message", "m"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fw::Json(0));
  EXPECT_TRUE(state().popup_visible);
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));
  EXPECT_EQ(payloads("popup-content").size(), 1u);
  EXPECT_TRUE(log_.has("show_popup: 找不到气泡窗口，跳过"));

  ASSERT_TRUE(call("hide_popup"));  // no window: the log, the wait, the clear
  EXPECT_TRUE(log_.has("hide_popup: 隐藏气泡窗口"));
  EXPECT_EQ(sleeps_of(200ms), 1u);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
  EXPECT_EQ(payloads("popup-hide"), std::vector<fw::Json>{fw::Json()});
}

TEST_F(Bubble, HideEndsTheRunOnce) {
  place_main(1500, 500, 380, 96);
  ASSERT_TRUE(call("show_popup", {{"title", "t"}, {"message", "m"}}));
  ASSERT_TRUE(call("hide_popup"));
  EXPECT_FALSE(popup().visible());
  EXPECT_FALSE(state().popup_visible);
  EXPECT_FALSE(pelno::shell::is_snap_suppressed(app()));
  EXPECT_EQ(sleeps_of(200ms), 1u);

  // No bubble showing: no window operation, no wait, the deadline kept.
  pelno::shell::suppress_snap_for(app(), 1000);
  (void)popup().show();
  // The window was shown directly, without show_popup, so `popup_visible` is still false.
  // hide_popup goes by that flag and leaves the window alone, but it does send its notice, which
  // makes two in all.
  auto r = call("hide_popup");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fw::Json());
  EXPECT_TRUE(popup().visible());
  EXPECT_EQ(sleeps_of(200ms), 1u);
  EXPECT_TRUE(pelno::shell::is_snap_suppressed(app()));
  EXPECT_EQ(payloads("popup-hide").size(), 2u);
}

// A bubble shown while a hide waits out its 200 ms keeps its content: the
// late hide notice is dropped, and a hide with no show in between still
// sends it after the wait.
TEST_F(Bubble, AHideNoticeOvertakenByANewerShowIsNotSent) {
  place_main(1500, 500, 380, 96);
  auto& tm = pelno::shell::shell_timings(app());
  size_t notices = 0;
  for (bool show_during_wait : {true, false}) {
    SCOPED_TRACE(show_during_wait);
    ASSERT_TRUE(call("show_popup", {{"title", "a"}, {"message", "b"}}));
    bool shown = false;
    // Replaces the wait so that a new show happens exactly inside the hide's 200 ms. `shown`
    // limits this to once, so the second hide of the same round runs through undisturbed.
    tm.sleep = [&](std::chrono::milliseconds d) {
      if (d == 200ms && show_during_wait && !shown) {
        shown = true;
        ASSERT_TRUE(call("show_popup", {{"title", "c"}, {"message", "d"}}));
      }
    };
    ASSERT_TRUE(call("hide_popup"));
    if (!show_during_wait) ++notices;
    // In the first round the overtaken hide sends nothing, so the count stays 0 and only the newer
    // bubble's hide brings it to 1. The plain hide of the second round brings it to 2.
    EXPECT_EQ(payloads("popup-hide").size(), notices);
    EXPECT_EQ(popup().visible(), show_during_wait);
    EXPECT_EQ(state().popup_visible, show_during_wait);
    if (show_during_wait) {
      ASSERT_TRUE(call("hide_popup"));  // the newer bubble's own hide is sent
      EXPECT_EQ(payloads("popup-hide").size(), ++notices);
    }
    EXPECT_FALSE(popup().visible());
  }
}

TEST_F(Bubble, ArgumentsAreRequired) {
  auto r = call("show_popup", {{"title", "t"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `message` for command `show_popup`: command show_popup missing required key message");
  r = call("show_popup", {{"title", 5}, {"message", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `title` for command `show_popup`: invalid type: integer `5`, expected a string");
  // Both calls were refused while reading the arguments, so neither the state nor the page has
  // seen anything of them.
  EXPECT_FALSE(state().popup_visible);
  EXPECT_TRUE(host().events_named("popup-content").empty());
}

}  // namespace
}  // namespace shell_test
