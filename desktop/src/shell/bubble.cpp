// The bubble window beside `main`: show_popup and hide_popup.
#include "shell/bubble.hpp"

#include <fmt/format.h>

#include "fw/log.hpp"
#include "shell/placement.hpp"
#include "shell/window_state.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {

namespace {}  // namespace

geometry::BubblePlacement popup_bubble_position(const fw::AppHandle& app) {
  const geometry::BubblePlacement origin{0, 0, "right"};
  auto main = app.host().window(kMainLabel);
  if (!main) return origin;
  const double s = read_scale(*main);
  auto pos = main->outer_position();
  if (!pos) return origin;
  // A failed size query is no reason to give up: `bubble_position` then gets nullopt in its place.
  auto size = main->outer_size();
  auto mon = read_monitor(*main);
  if (!mon) return origin;
  return geometry::bubble_position(s, *pos, size ? std::optional<fw::PhysicalSize>(*size) : std::nullopt, *mon);
}

DockEdge show_popup(const fw::AppHandle& app, const std::string& title, const std::string& message) {
  auto& st = window_state(app);
  const DockEdge edge = st.dock_edge.load();
  // Feeds only the log line and the answer; the side the bubble takes comes from
  // `popup_bubble_position`.
  const DockEdge effective = edge == DockEdge::Top ? DockEdge::Left : edge;

  // Counted on every call, even with a bubble already up, so that a `hide_popup` still waiting can
  // tell a newer one came.
  st.popup_shows.fetch_add(1);
  bool hidden = false;
  // Only the call that turns the flag from false to true suppresses snapping; further messages
  // during the same run do not renew it.
  if (st.popup_visible.compare_exchange_strong(hidden, true)) suppress_snap_for(app, 4000);

  const auto p = popup_bubble_position(app);
  fw::Json payload = fw::Json::object();
  payload["title"] = title;
  payload["message"] = message;
  payload["pos"] = p.side;
  // Emitted before the window lookup, so the content goes out even when the early return below is
  // taken.
  app.emit("popup-content", payload);

  auto popup = app.host().window(kPopupLabel);
  if (!popup) {
    fw::log::warn(kLogTarget, "show_popup: 找不到气泡窗口，跳过");
    return effective;
  }
  (void)popup->set_size(BUBBLE_SIZE);
  (void)popup->set_position(fw::PhysicalPosition{p.x, p.y});
  (void)popup->show();
  fw::log::info(kLogTarget, "show_popup: edge={}, effective_edge={}, popup_pos=({},{}), side={}", edge_code(edge),
                edge_code(effective), p.x, p.y, p.side);
  return effective;
}

void hide_popup(const fw::AppHandle& app) {
  auto& st = window_state(app);
  // Must be read before the wait: with 5 here, a `show_popup` during the wait makes it 6 and
  // `popup-hide` is withheld.
  const uint64_t shows = st.popup_shows.load();
  bool showing = true;
  // With no bubble marked visible, hiding and waiting are skipped, yet `popup-hide` is still
  // emitted.
  if (st.popup_visible.compare_exchange_strong(showing, false)) {
    if (auto popup = app.host().window(kPopupLabel)) (void)popup->hide();
    fw::log::info(kLogTarget, "hide_popup: 隐藏气泡窗口");
    shell_sleep(app, shell_timings(app).hide_popup_wait);
    clear_snap_suppression(app);
  }
  // A bubble shown during the wait is not this hide's to take down.
  if (st.popup_shows.load() != shows) {
    fw::log::info(kLogTarget, "hide_popup: 等待期间已有新气泡，不发隐藏通知");
    return;
  }
  app.emit("popup-hide", fw::Json());
}

}  // namespace pelno::shell
