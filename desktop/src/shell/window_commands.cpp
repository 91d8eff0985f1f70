// The window commands of the pages: each reads its page arguments first
// (an argument error answers before anything runs), then calls its routine.
#include "shell/window_commands.hpp"

#include "fw/commands.hpp"
#include "shell/bubble.hpp"
#include "shell/placement.hpp"
#include "shell/window_state.hpp"

namespace pelno::shell {

namespace {

using fw::CommandKind;
using fw::Json;
using fw::Result;

// A command whose routine gives no value: null, or the error text.
template <class F>
fw::CommandFn no_args(F routine) {
  return [routine](const fw::AppHandle& app, const Json&) -> Result<Json> { return fw::null_answer(routine(app)); };
}

// A command with one boolean page argument.
template <class F>
fw::CommandFn bool_arg(const char* command, const char* key, F routine) {
  return [command, key, routine](const fw::AppHandle& app, const Json& args) -> Result<Json> {
    PELNO_TRY(v, fw::arg<bool>(args, command, key));
    return fw::null_answer(routine(app, *v));
  };
}

}  // namespace

void register_window_commands(fw::CommandTable& table) {
  table.add("show_window", CommandKind::Task, no_args(show_main_window));
  table.add("minimize_to_tray", CommandKind::Task, no_args(minimize_to_tray));
  table.add("show_popup", CommandKind::Task, [](const fw::AppHandle& app, const Json& args) -> Result<Json> {
    PELNO_TRY(title, fw::arg<std::string>(args, "show_popup", "title"));
    PELNO_TRY(message, fw::arg<std::string>(args, "show_popup", "message"));
    return Json(edge_code(show_popup(app, *title, *message)));
  });
  table.add("hide_popup", CommandKind::Task, [](const fw::AppHandle& app, const Json&) -> Result<Json> {
    hide_popup(app);
    return Json();
  });
  table.add("unsnap", CommandKind::Task, no_args(unsnap_window));
  table.add("drag_window", CommandKind::Task, no_args(drag_window));
  table.add("snap_expand", CommandKind::Task, no_args(snap_expand));
  table.add("collapse_or_snap", CommandKind::Task, bool_arg("collapse_or_snap", "toSnap", collapse_or_snap));
  table.add("toggle_panel", CommandKind::Task, bool_arg("toggle_panel", "expanded", toggle_panel));
  table.add("set_legal_mode", CommandKind::Sync, bool_arg("set_legal_mode", "active", set_legal_mode));
}

}  // namespace pelno::shell
