#pragma once
// The framework's and the plugins' own commands, as the pages call them:
// "plugin:<namespace>|<command>" with a JSON object of arguments (the
// shapes of docs/bridge.md). Host-agnostic: everything goes through the
// application handle (host, windows, stores, plugins, paths).
//
// The grant check is not made here: the dispatch runs the application
// context's access check before it looks a key up in this table.
//
// Window commands take an optional `label` (default: the calling window).
// Positions and sizes are given as `value`, one of
//   {"Physical": {"x", "y"}}   {"Logical": {"x", "y"}}
//   {"type": "Physical" | "Logical", "x", "y"}  (or with "width", "height")
//   {"type": ..., "data": {...}}
// and answered as {"x", "y"} / {"width", "height"} in physical pixels.
//
// Commands that cannot mean anything on this host (page-made menus and tray
// icons, the devtools switch, phone-only queries, ...) answer a clear error
// text; none of them fails silently or takes the program down.
#include <functional>
#include <string>
#include <string_view>

#include "fw/commands.hpp"
#include "fw/result.hpp"

namespace fw {

// The version of this framework layer, answered by "plugin:app|framework_version".
inline constexpr const char* kFrameworkVersion = "1.0.0";

// The page-made menu and tray commands of the framework's core. The native
// shell owns the tray and pages make no menus, so this host answers each of
// them as not supported; they are still published, so granted like the rest.
inline constexpr std::string_view kMenuCommands[] = {"new",
                                                     "append",
                                                     "prepend",
                                                     "insert",
                                                     "remove",
                                                     "remove_at",
                                                     "items",
                                                     "get",
                                                     "popup",
                                                     "create_default",
                                                     "set_as_app_menu",
                                                     "set_as_window_menu",
                                                     "text",
                                                     "set_text",
                                                     "is_enabled",
                                                     "set_enabled",
                                                     "set_accelerator",
                                                     "set_as_windows_menu_for_nsapp",
                                                     "set_as_help_menu_for_nsapp",
                                                     "is_checked",
                                                     "set_checked",
                                                     "set_icon"};
inline constexpr std::string_view kTrayCommands[] = {"new",
                                                     "get_by_id",
                                                     "remove_by_id",
                                                     "set_icon",
                                                     "set_menu",
                                                     "set_tooltip",
                                                     "set_title",
                                                     "set_visible",
                                                     "set_temp_dir_path",
                                                     "set_icon_as_template",
                                                     "set_icon_with_as_template",
                                                     "set_show_menu_on_left_click"};

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

struct PluginCommandOptions {
  AppInfo app;
  // The opener's URL scope: ok, or the refusal text ("Not allowed to open
  // url {}{}"). `program` is the program the page named (may be empty).
  // Unset: every URL is refused.
  std::function<Result<void>(const std::string& url, const std::string& program)> check_open_url;
};

// The table of "plugin:*" commands this host serves: event, app, store,
// notification, opener, process, dialog, autostart, window, webview, path,
// image, resources, menu and tray. The updater adds its own
// "plugin:updater|*" commands to the returned table.
CommandTable plugin_command_table(PluginCommandOptions options);

// The opener's page script, which the host adds to every page at document
// start: a main-button click not handled by the page, without Alt or Meta,
// whose nearest link has an address and either targets "_blank" or was made
// with Ctrl or Shift held, goes to "plugin:opener|open_url" instead of the
// web view when the address is http:, https:, mailto: or tel:.
std::string_view opener_click_script();

}  // namespace fw
