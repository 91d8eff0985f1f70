// The table of "plugin:*" commands; each namespace's commands live in
// framework/plugin_commands/<namespace>.cpp.
#include "framework/plugin_commands.hpp"

#include "framework/plugin_commands/registrar.hpp"

namespace fw {

// The listener sits on the window in the bubbling phase, so handlers on the elements below it run
// first and a click they cancelled is left alone. It takes the first A element on the composed
// path, so a click on an image inside a link still counts. A ctrl-click on an https link, or a
// plain click on one with target _blank, is posted as plugin:opener|open_url; a plain click on a
// link without that target navigates as usual.
std::string_view opener_click_script() {
  // The default action is cancelled before the message handler is looked up, so without a handler
  // such a click does nothing. The view points at a literal and stays valid for the whole run.
  return R"JS((function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === 'A') { link = path[i]; break; }
    }
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelno;
    if (!handler) return;
    Promise.resolve(handler.postMessage({ cmd: 'plugin:opener|open_url', args: { url: url.href } }))
      .catch(function (err) { console.error(err); });
  });
})();
)JS";
}

CommandTable plugin_command_table(PluginCommandOptions options) {
  CommandTable table;
  // The registrar fills this local table through the calls below, so the table has to exist first
  // and is returned only after the last of them.
  plugin_commands::Registrar add{table};
  plugin_commands::add_event_commands(add);
  plugin_commands::add_app_commands(add, options.app);
  plugin_commands::add_store_commands(add);
  plugin_commands::add_notification_commands(add);
  plugin_commands::add_opener_commands(add, options);
  plugin_commands::add_process_commands(add);
  plugin_commands::add_dialog_commands(add);
  plugin_commands::add_window_commands(add);
  plugin_commands::add_path_commands(add);
  plugin_commands::add_image_commands(add);
  // The native shell owns the tray and there are no page-made menus.
  add.unsupported("menu", {"new",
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
                           "set_icon"});
  // Names such as "new" and "set_icon" are also in the menu list; the namespace argument keeps the
  // two apart.
  add.unsupported("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                           "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                           "set_show_menu_on_left_click"});
  return table;
}

}  // namespace fw
