// Headless windows, monitors, the tray and the loop as data.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using fw::headless::HeadlessHost;
using fw::headless::WindowOp;
using testkit::TestApp;

// Positions and sizes here are logical units, so the physical values a test reads back depend on
// the scale of the monitor the window lands on. Fields not set here keep the defaults of
// fw::WindowRecord.
fw::WindowRecord record(const std::string& label, double x, double y, double w, double h) {
  fw::WindowRecord r;
  r.label = label;
  r.position = fw::LogicalPosition{x, y};
  r.inner_size = {w, h};
  return r;
}

// Handed to the event handler through a shared_ptr: the host keeps the handler and is destroyed
// after the test's own locals, so a reference could dangle. `mu` guards `events`; `on_loop` starts
// true and can only drop to false, so one call on the wrong thread is enough to fail.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, fw::WindowEventKind>> events;
  std::atomic<bool> on_loop{true};
};

TEST(HeadlessWindows, GeometryFollowsTheMonitorScale) {
  TestApp t;
  // The monitors meet at x = 0: "left" covers -1920 to 0 at scale 1.0, "right" covers 0 to 2560 at
  // scale 1.5.
  t.host().set_monitors({{"left", {-1920, 0}, {1920, 1080}, 1.0}, {"right", {0, 0}, {2560, 1440}, 1.5}});
  auto w = t.host().create_window(record("main", 480, 200, 380, 96));
  ASSERT_TRUE(w);
  // Logical (480, 200) times 1.5 is (720, 300), and 380 x 96 becomes 570 x 144. The outer size
  // equals the scaled inner size, so no frame is added.
  EXPECT_EQ(*(*w)->outer_position(), (fw::PhysicalPosition{720, 300}));
  EXPECT_EQ(*(*w)->outer_size(), (fw::PhysicalSize{570, 144}));
  EXPECT_EQ(*(*w)->scale_factor(), 1.5);
  EXPECT_EQ((*(*w)->current_monitor())->name, "right");

  // A physical position is taken as it is. x = -1500 lies on "left", so the scale drops to 1.0 and
  // the logical size set next maps one to one.
  ASSERT_TRUE((*w)->set_position(fw::PhysicalPosition{-1500, 100}));
  EXPECT_EQ((*(*w)->current_monitor())->name, "left");
  EXPECT_EQ(*(*w)->scale_factor(), 1.0);
  ASSERT_TRUE((*w)->set_size(fw::LogicalSize{300, 88}));
  EXPECT_EQ(*(*w)->inner_size(), (fw::PhysicalSize{300, 88}));

  // Most of the window decides; none at all gives no monitor.
  ASSERT_TRUE((*w)->set_position(fw::PhysicalPosition{-100, 100}));
  // With the width of 300 set above, the window spans x from -100 to 200: 100 pixels on "left" and
  // 200 on "right".
  EXPECT_EQ((*(*w)->current_monitor())->name, "right");
  ASSERT_TRUE((*w)->set_position(fw::PhysicalPosition{5000, 5000}));
  // The call itself succeeds; what is empty is the optional inside the result.
  EXPECT_FALSE(*(*w)->current_monitor());

  EXPECT_FALSE(t.host().create_window(record("main", 0, 0, 1, 1)));  // labels are unique
}

TEST(HeadlessWindows, EventsOnRealChangeOnTheLoop) {
  TestApp t;
  auto seen = std::make_shared<Seen>();
  HeadlessHost* host = &t.host();
  // Installed before the window exists, so a move or resize event sent by creation would show up
  // in the exact list compared below.
  t.host().set_window_event_handler([seen, host](fw::Window& w, const fw::WindowEvent& e) {
    if (!host->on_loop_thread()) seen->on_loop = false;
    std::lock_guard lk(seen->mu);
    seen->events.emplace_back(w.label(), e.kind);
  });
  auto w = t.host().create_window(record("main", 100, 100, 380, 96));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->set_position(fw::PhysicalPosition{100, 100}));  // unchanged: no event
  ASSERT_TRUE((*w)->set_size(fw::LogicalSize{380, 96}));
  ASSERT_TRUE((*w)->set_position(fw::PhysicalPosition{110, 100}));
  ASSERT_TRUE((*w)->set_size(fw::LogicalSize{380, 500}));
  // Moves the window through the headless side instead of fw::Window, and still has to produce a
  // Moved event.
  t.host().headless_window("main")->move_to({0, 0});
  // Events arrive on the loop thread, so the queue has to drain before the list is compared.
  ASSERT_TRUE(t.host().settle());
  std::lock_guard lk(seen->mu);
  using K = fw::WindowEventKind;
  // Five changes were requested, but the first two repeated the current geometry, which leaves
  // three events in call order.
  EXPECT_EQ(seen->events,
            (std::vector<std::pair<std::string, K>>{{"main", K::Moved}, {"main", K::Resized}, {"main", K::Moved}}));
  EXPECT_TRUE(seen->on_loop);
  EXPECT_FALSE(t.host().on_loop_thread());
}

TEST(HeadlessWindows, FaultsAndState) {
  TestApp t;
  auto w = t.host().create_window(record("main", 0, 0, 10, 10));
  ASSERT_TRUE(w);
  auto hw = t.host().headless_window("main");
  // Faults are keyed by operation, so the one for SetSize and the one for CurrentMonitor each
  // return their own text.
  hw->fail(WindowOp::SetSize, "size refused");
  hw->fail(WindowOp::CurrentMonitor, "no monitor info");
  EXPECT_EQ((*w)->set_size(fw::LogicalSize{1, 1}).error(), "size refused");
  EXPECT_EQ((*w)->current_monitor().error(), "no monitor info");
  // A refused resize must leave the old geometry in place.
  EXPECT_EQ(hw->size(), (fw::PhysicalSize{10, 10}));
  hw->heal(WindowOp::SetSize);
  EXPECT_TRUE((*w)->set_size(fw::LogicalSize{1, 1}));

  ASSERT_TRUE((*w)->hide());
  // Focusing a hidden window reports success without taking effect, so the focus state has to be
  // checked separately.
  ASSERT_TRUE((*w)->set_focus());
  EXPECT_FALSE(hw->focused());  // hidden windows take no focus
  ASSERT_TRUE((*w)->show());
  ASSERT_TRUE((*w)->set_focus());
  EXPECT_TRUE(hw->focused());
  ASSERT_TRUE((*w)->set_ignore_cursor_events(true));
  EXPECT_TRUE(hw->ignores_cursor());
  ASSERT_TRUE((*w)->start_dragging());
  EXPECT_EQ(hw->drag_count(), 1);

  (*w)->emit("only-here", fw::Json(1));
  // An event emitted through a window carries that window's label as its target.
  auto ev = t.host().events_named("only-here");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "main");

  t.host().fail_create_window("popup", "cannot");
  EXPECT_EQ(t.host().create_window(record("popup", 0, 0, 1, 1)).error(), "cannot");
  // The creation fault is used up by one attempt, and the refused attempt does not reserve the
  // label.
  EXPECT_TRUE(t.host().create_window(record("popup", 0, 0, 1, 1)));
  t.host().remove_window("popup");
  EXPECT_FALSE(t.host().window("popup"));
}

TEST(HeadlessWindows, TrayLoopAndExit) {
  TestApp t;
  auto clicks = std::make_shared<std::atomic<int>>(0);
  fw::TrayRecord tray;
  tray.tooltip = "tip";
  fw::TrayHandlers handlers;
  // Tray events add 1 and the menu id "x" adds 10, so the total of 11 shows that both handlers
  // ran, once each.
  handlers.on_event = [clicks](const fw::TrayEvent&) { ++*clicks; };
  handlers.on_menu = [clicks](const std::string& id) { *clicks += id == "x" ? 10 : 0; };
  t.host().fail_create_tray("busy");
  EXPECT_EQ(t.host().create_tray(tray, handlers).error(), "busy");
  ASSERT_TRUE(t.host().create_tray(tray, handlers));
  EXPECT_EQ(t.host().tray()->tooltip, "tip");
  t.host().tray_event({});
  t.host().tray_menu("x");
  std::atomic<bool> ran_on_loop{false};
  // The lambda refers to locals of this test, so settle() must finish before they are read or go
  // out of scope.
  t.host().run_on_loop([&] { ran_on_loop = t.host().on_loop_thread(); });
  ASSERT_TRUE(t.host().settle());
  EXPECT_EQ(*clicks, 11);
  EXPECT_TRUE(ran_on_loop);

  // The exit code is an optional: empty means no exit was requested, which is different from a
  // request with code 0.
  EXPECT_FALSE(t.host().exit_code());
  t.host().exit(0);
  t.host().exit(3);  // the first request wins
  EXPECT_EQ(t.host().exit_code(), 0);
  t.host().restart();
  EXPECT_EQ(t.host().restart_count(), 1);
}

}  // namespace
