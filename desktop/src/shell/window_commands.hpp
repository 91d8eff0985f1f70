#pragma once
// The window commands of the pages.
#include "fw/commands.hpp"

namespace pelno::shell {

// show_window, minimize_to_tray, show_popup, hide_popup, unsnap,
// drag_window, snap_expand, collapse_or_snap, toggle_panel, set_legal_mode
void register_window_commands(fw::CommandTable& table);

}  // namespace pelno::shell
