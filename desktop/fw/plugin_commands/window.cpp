// The "plugin:window|*" and "plugin:webview|*" commands: the host's windows.
#include "fw/plugin_commands/registrar.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace fw::plugin_commands {
namespace {

// Answers a page's JSON calls about the host's windows by looking up a window, calling it and
// turning the result into JSON. Most handlers go through one wrapper, which finds the target from
// the optional "label" argument, or else from the caller's own label, and then runs a small
// operation on it. The commands that list everything skip that look-up. Failures travel up as
// error texts in a Result, so a handler stops at the first step that fails.
Result<std::shared_ptr<Window>> window_of(const AppHandle& app, const CallContext& ctx, const Json& args,
                                          std::string_view cmd) {
  // `label` is a Result around an optional, and its `->` reaches the optional. Only an absent
  // label falls back to the caller's; one that names no window is an error.
  PELNO_TRY(label, arg<std::optional<std::string>>(args, cmd, "label"));
  std::string l = label->value_or(ctx.label);
  auto w = app.host().window(l);
  if (!w) return err(fmt::format("window not found: {}", l));
  return w;
}

Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

// `a` is x or width and `b` is y or height, in the unit `physical` tells. No conversion happens
// here; callers do that.
struct Pair {
  bool physical = false;
  double a = 0;
  double b = 0;
};

// A position or size value in one of the accepted shapes (see the header).
Result<Pair> read_pair(const Json& args, std::string_view cmd, const char* ka, const char* kb) {
  PELNO_TRY(value, arg<Json>(args, cmd, "value"));
  // `v` only points into `value`, which must stay alive until both numbers are read. It is const,
  // so `[]` cannot add a missing key; each key is therefore checked with contains() first.
  const Json* v = &*value;
  Pair p;
  bool typed = false;
  // The tag as the only key, such as {"Physical": {"x": 10, "y": 20}}. An object with both tags
  // has size 2 and does not match here.
  if (v->is_object() && v->size() == 1 && (v->contains("Physical") || v->contains("Logical"))) {
    p.physical = v->contains("Physical");
    v = &(*v)[p.physical ? "Physical" : "Logical"];
    typed = true;
  } else if (v->is_object() && v->contains("type") && (*v)["type"].is_string()) {
    std::string type = (*v)["type"].get<std::string>();
    if (type != "Physical" && type != "Logical")
      return err(
          invalid_args("value", cmd, fmt::format("unknown variant `{}`, expected `Physical` or `Logical`", type)));
    p.physical = type == "Physical";
    // Without "data" the numbers are read beside the tag, as in {"type": "Logical", "width": 800,
    // "height": 600}.
    if (v->contains("data")) v = &(*v)["data"];
    typed = true;
  }
  // An untagged {"x": 1, "y": 2} is refused, since its unit would be unknown, and so is a tag
  // whose content is not an object.
  if (!typed || !v->is_object())
    return err(invalid_args("value", cmd, "expected a Physical or Logical position or size"));
  PELNO_TRY(a, arg<double>(*v, cmd, ka));
  PELNO_TRY(b, arg<double>(*v, cmd, kb));
  // NaN compares false with everything, so the limit alone would let it through. The limit of 1e7,
  // itself allowed, keeps later rounding to int32_t within range.
  if (!std::isfinite(*a) || !std::isfinite(*b) || std::abs(*a) > 1e7 || std::abs(*b) > 1e7)
    return err(invalid_args("value", cmd, "a coordinate out of range"));
  p.a = *a;
  p.b = *b;
  return p;
}

using WindowOp = std::function<Result<Json>(Window& w, const Json& args)>;

// The handler keeps its own copy of `cmd`, because the view may not outlive this call.
void add_window_op(const Registrar& add, std::string_view cmd, WindowOp op) {
  add("window", cmd, CommandKind::Sync,
      [cmd = std::string(cmd), op = std::move(op)](const AppHandle& app, const CallContext& ctx,
                                                   const Json& args) -> Result<Json> {
        // Holding the shared pointer here keeps the window alive while `op` uses the plain
        // reference.
        PELNO_TRY(w, window_of(app, ctx, args, cmd));
        return op(**w, args);
      });
}

// A failed Result<T> does not convert to Result<Json>, so its error text is wrapped again.
template <class T>
Result<Json> as_json(Result<T> r) {
  if (!r) return err(r.error());
  return Json(*r);
}

}  // namespace

void add_window_commands(const Registrar& add) {
  add("window", "get_all_windows", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
        // Made an array up front, so having no windows gives [] and not null.
        Json out = Json::array();
        for (const auto& w : app.host().windows()) out.push_back(w->label());
        return out;
      });
  add_window_op(add, "scale_factor", [](Window& w, const Json&) { return as_json(w.scale_factor()); });
  // The return type is spelled out because the macro returns an Error and the last line a Json,
  // which the compiler could not deduce as one type.
  add_window_op(add, "outer_position", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(p, w.outer_position());
    return position_json(*p);
  });
  add_window_op(add, "inner_size", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(s, w.inner_size());
    return size_json(*s);
  });
  add_window_op(add, "outer_size", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(s, w.outer_size());
    return size_json(*s);
  });
  add_window_op(add, "is_minimized", [](Window& w, const Json&) { return as_json(w.is_minimized()); });
  add_window_op(add, "is_visible", [](Window& w, const Json&) { return as_json(w.is_visible()); });
  // This host never makes a window full screen or maximized.
  add_window_op(add, "is_fullscreen", [](Window&, const Json&) { return Result<Json>(false); });
  add_window_op(add, "is_maximized", [](Window&, const Json&) { return Result<Json>(false); });
  add_window_op(add, "current_monitor", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(m, w.current_monitor());
    // Being on no monitor is not a failure: the answer is then JSON null.
    return m->has_value() ? monitor_json(**m) : Json();
  });
  add_window_op(add, "show", [](Window& w, const Json&) { return null_answer(w.show()); });
  add_window_op(add, "hide", [](Window& w, const Json&) { return null_answer(w.hide()); });
  add_window_op(add, "minimize", [](Window& w, const Json&) { return null_answer(w.minimize()); });
  add_window_op(add, "unminimize", [](Window& w, const Json&) { return null_answer(w.unminimize()); });
  add_window_op(add, "set_focus", [](Window& w, const Json&) { return null_answer(w.set_focus()); });
  add_window_op(add, "start_dragging", [](Window& w, const Json&) { return null_answer(w.start_dragging()); });
  add_window_op(add, "set_always_on_top", [](Window& w, const Json& args) -> Result<Json> {
    // The operation is not handed its command name, so it is repeated here for error texts and
    // must match the registered one.
    PELNO_TRY(on, arg<bool>(args, "set_always_on_top", "value"));
    return null_answer(w.set_always_on_top(*on));
  });
  add_window_op(add, "set_skip_taskbar", [](Window& w, const Json& args) -> Result<Json> {
    PELNO_TRY(on, arg<bool>(args, "set_skip_taskbar", "value"));
    return null_answer(w.set_skip_taskbar(*on));
  });
  add_window_op(add, "set_position", [](Window& w, const Json& args) -> Result<Json> {
    PELNO_TRY(p, read_pair(args, "set_position", "x", "y"));
    // Physical positions become whole pixels, halves rounding away from zero (-10.5 gives -11);
    // logical ones keep their fraction.
    if (p->physical)
      return null_answer(w.set_position(
          PhysicalPosition{static_cast<int32_t>(std::lround(p->a)), static_cast<int32_t>(std::lround(p->b))}));
    return null_answer(w.set_position(LogicalPosition{p->a, p->b}));
  });
  add_window_op(add, "set_size", [](Window& w, const Json& args) -> Result<Json> {
    PELNO_TRY(s, read_pair(args, "set_size", "width", "height"));
    // Checked here and not in read_pair, because positions may be zero or negative.
    if (s->a <= 0 || s->b <= 0) return err(invalid_args("value", "set_size", "a size must be positive"));
    double scale = 1.0;
    if (s->physical) {
      // The window is given a logical size, so 1600 x 1200 physical at scale 2 becomes 800 x 600.
      // A scale that cannot be read or is not positive does not fail the command: the divisor
      // stays 1.0.
      auto f = w.scale_factor();
      if (f && *f > 0) scale = *f;
    }
    return null_answer(w.set_size(LogicalSize{s->a / scale, s->b / scale}));
  });
  // Queries the host's windows cannot answer, and phone-only ones.
  add.unsupported("window", {"inner_position", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
                             "is_minimizable", "is_closable", "is_enabled", "title", "primary_monitor",
                             "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
                             "activity_name", "scene_identifier", "internal_toggle_maximize"});

  add("webview", "get_all_webviews", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
        Json out = Json::array();
        for (const auto& w : app.host().windows())
          out.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
        return out;
      });
  // Each web view fills its window.
  add("webview", "webview_size", CommandKind::Sync,
      [](const AppHandle& app, const CallContext& ctx, const Json& args) -> Result<Json> {
        // Looked up by hand, since add_window_op registers under "window" only. The label is
        // matched against windows, as web views share their window's label.
        PELNO_TRY(w, window_of(app, ctx, args, "webview_size"));
        PELNO_TRY(s, (*w)->inner_size());
        return size_json(*s);
      });
  add.unsupported("webview", {"webview_position", "internal_toggle_devtools"});
}

}  // namespace fw::plugin_commands
