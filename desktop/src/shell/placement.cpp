// Showing and hiding `main`, undocking and dragging, the panel and the
// consent layout.
#include "shell/placement.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "fw/log.hpp"
#include "shell/bubble.hpp"
#include "shell/window_state.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {

using geometry::Rect;

// ---- helpers shared by the placement routines ----

double read_scale(const fw::Window& w) {
  auto s = w.scale_factor();
  if (!s || !std::isfinite(*s) || *s <= 0) return 1.0;
  return *s;
}

std::optional<Rect> read_monitor(const fw::Window& w) {
  auto m = w.current_monitor();
  if (!m || !*m) return std::nullopt;
  return geometry::monitor_rect(**m);
}

namespace {

// Where `main` stands as the panel's routines start from it.
struct MainPlace {
  double scale = 1.0;        // 1 when unreadable
  fw::PhysicalPosition pos;  // (0, 0) when unreadable
  Rect mon;
};

// "无法获取显示器信息" when `main` lies on no monitor that can be read.
fw::Result<MainPlace> read_main_place(const fw::Window& main) {
  const double s = read_scale(main);
  auto pos = main.outer_position();
  auto mon = read_monitor(main);
  if (!mon) return fw::err("无法获取显示器信息");
  return MainPlace{s, pos ? *pos : fw::PhysicalPosition{0, 0}, *mon};
}

}  // namespace

// ---- showing and hiding ----

fw::Result<void> show_main_window(const fw::AppHandle& app) {
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("找不到主窗口");
  auto& st = window_state(app);
  std::lock_guard turn(st.placement_mu);
  if (st.main_docked.load()) {
    if (auto r = unsnap_window_held(app); !r) return r;
  }
  suppress_snap_for(app, 1000);

  const double s = read_scale(*main);
  auto pos_r = main->outer_position();
  const fw::PhysicalPosition pos = pos_r ? *pos_r : fw::PhysicalPosition{0, 0};
  auto size_r = main->outer_size();
  const fw::PhysicalSize size =
      size_r ? *size_r
             : fw::PhysicalSize{geometry::phys_u32(BAR_SIZE.width, s), geometry::phys_u32(BAR_SIZE.height, s)};
  if (auto mon = read_monitor(*main)) {
    const auto target = geometry::show_target(pos, size, *mon);
    if (target != pos) {
      if (auto r = main->set_position(target); !r) return fw::err(fmt::format("设置窗口位置失败: {}", r.error()));
      fw::log::info(kLogTarget, "show_window: 窗口从 ({},{}) 移到 ({},{}) 避免边缘吸附", pos.x, pos.y, target.x,
                    target.y);
    }
  }
  if (auto r = main->show(); !r) return fw::err(fmt::format("显示窗口失败: {}", r.error()));
  if (auto r = main->set_focus(); !r) return fw::err(fmt::format("窗口获取焦点失败: {}", r.error()));
  return {};
}

fw::Result<void> minimize_to_tray(const fw::AppHandle& app) {
  if (auto popup = app.host().window(kPopupLabel)) (void)popup->hide();
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("找不到主窗口");
  if (auto r = main->hide(); !r) return fw::err(fmt::format("隐藏窗口失败: {}", r.error()));
  return {};
}

// ---- undocking and dragging ----

fw::Result<void> drag_window(const fw::AppHandle& app) {
  auto& st = window_state(app);
  std::lock_guard turn(st.placement_mu);
  st.window_dragging.exchange(true);
  auto main = app.host().window(kMainLabel);
  if (!main) {
    st.window_dragging.exchange(false);
    return fw::err("找不到主窗口");
  }
  bool showing = true;
  if (st.popup_visible.compare_exchange_strong(showing, false)) {
    clear_snap_suppression(app);
    // The page's hide_popup that follows finds the flag already clear and
    // leaves the window alone: the cancel takes the bubble window down.
    if (auto popup = app.host().window(kPopupLabel)) (void)popup->hide();
    app.emit("popup-cancel", fw::Json());
  }
  if (st.main_docked.load()) {
    if (auto r = unsnap_window_held(app); !r) {
      st.window_dragging.exchange(false);
      return r;
    }
  }
  auto started = main->start_dragging();
  st.window_dragging.exchange(false);
  if (!started) return fw::err(fmt::format("启动窗口拖动失败: {}", started.error()));
  return {};
}

// ---- the panel ----

fw::Result<void> snap_expand(const fw::AppHandle& app) {
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("找不到主窗口");
  auto& st = window_state(app);
  std::lock_guard turn(st.placement_mu);
  const DockEdge edge = st.dock_edge.load();
  PELNO_TRY(place, read_main_place(*main));
  const auto& [s, pos, mon] = *place;

  const int32_t pw = geometry::phys_i32(PANEL_SIZE.width, s);
  const int32_t ph = geometry::phys_i32(PANEL_SIZE.height, s);
  const auto f = geometry::expand_target(edge, pos, mon, pw, ph);
  fw::log::info(kLogTarget,
                "snap_expand: edge={}, scale={}, mon=({},{},{},{}), cur=({},{}), panel_phys=({}x{}), final=({},{})",
                edge_code(edge), s, mon.x, mon.y, mon.w, mon.h, pos.x, pos.y, pw, ph, f.x, f.y);

  st.main_docked.exchange(false);
  st.dock_edge.exchange(DockEdge::Undocked);
  suppress_snap_for(app, 1500);
  // The panel opened here stays open: it docks again only when moved.
  remember_program_placement(app, f);
  if (auto r = main->set_position(f); !r) return fw::err(fmt::format("snap_expand 设置窗口位置失败: {}", r.error()));
  if (auto r = main->set_size(PANEL_SIZE); !r)
    return fw::err(fmt::format("snap_expand 设置窗口大小失败: {}", r.error()));
  shell_sleep(app, shell_timings(app).expand_wait);
  app.emit("snapped", fw::Json(false));
  app.emit("expanded", fw::Json(true));
  return {};
}

fw::Result<void> collapse_or_snap(const fw::AppHandle& app, bool to_snap) {
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("找不到主窗口");
  std::lock_guard turn(window_state(app).placement_mu);
  if (!to_snap) {
    if (auto r = main->set_size(BAR_SIZE); !r)
      return fw::err(fmt::format("collapse_or_snap 设置收起大小失败: {}", r.error()));
    app.emit("expanded", fw::Json(false));
    return {};
  }
  PELNO_TRY(place, read_main_place(*main));
  const auto& [s, pos, mon] = *place;

  const int32_t pw = geometry::phys_i32(PANEL_SIZE.width, s);
  const int32_t tab = geometry::phys_i32(TAB_SIZE.width, s);
  const auto d = geometry::collapse_target(pos, mon, pw, tab);
  fw::log::info(kLogTarget, "collapse_or_snap: edge={}, cur=({},{}), snap=({},{})", edge_code(d.edge), pos.x, pos.y,
                d.target.x, d.target.y);

  auto& st = window_state(app);
  st.main_docked.exchange(true);
  st.dock_edge.exchange(d.edge);
  suppress_snap_for(app, 500);
  forget_program_placement(app);
  if (auto r = main->set_size(TAB_SIZE); !r)
    return fw::err(fmt::format("collapse_or_snap 设置贴边大小失败: {}", r.error()));
  shell_sleep(app, shell_timings(app).collapse_wait);
  if (auto r = main->set_position(d.target); !r)
    return fw::err(fmt::format("collapse_or_snap 设置贴边位置失败: {}", r.error()));
  app.emit("snapped", fw::Json(true));
  app.emit("snap-edge", fw::Json(edge_code(d.edge)));
  app.emit("expanded", fw::Json(false));
  return {};
}

fw::Result<void> toggle_panel(const fw::AppHandle& app, bool expanded) {
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("找不到主窗口");
  std::lock_guard turn(window_state(app).placement_mu);
  // The panel opens wholly on its monitor: left to the window manager, a
  // panel reaching past the bottom is pushed up by a move that would take
  // a showing bubble down and shrink the window.
  if (expanded) place_form_on_monitor(app, *main, PANEL_SIZE, 500);
  if (auto r = main->set_size(expanded ? PANEL_SIZE : BAR_SIZE); !r)
    return fw::err(fmt::format("切换面板大小时设置窗口尺寸失败: {}", r.error()));
  // The panel opens where it can be seen: a phone's offer reaches a window
  // that was put away to the tray, and waits for the user's answer there.
  if (expanded) {
    if (auto shown = main->is_visible(); shown && !*shown) {
      (void)main->show();
      (void)main->set_focus();
    }
  }
  return {};
}

// ---- the consent layout ----

void center_on_monitor(fw::Window& window, double w, double h) {
  auto mon = read_monitor(window);
  if (!mon) return;
  const double s = read_scale(window);
  (void)window.set_position(geometry::center_position(*mon, s, w, h));
}

fw::Result<void> set_legal_mode(const fw::AppHandle& app, bool active) {
  auto main = app.host().window(kMainLabel);
  if (!main) return fw::err("窗口不存在");
  auto& st = window_state(app);
  st.consent_mode.exchange(active);
  if (active) {
    suppress_snap_for(app, 60000);
    (void)main->set_size(CONSENT_SIZE);
    center_on_monitor(*main, CONSENT_SIZE.width, CONSENT_SIZE.height);
  } else {
    clear_snap_suppression(app);
    (void)main->set_size(BAR_SIZE);
  }
  return {};
}

}  // namespace pelno::shell
