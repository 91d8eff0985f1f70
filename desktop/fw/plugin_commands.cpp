// The table of "plugin:*" commands; each namespace's commands live in
// fw/plugin_commands/<namespace>.cpp.
#include "fw/plugin_commands.hpp"

#include "fw/plugin_commands/registrar.hpp"

namespace fw {

// The script walks composedPath from the clicked element outwards, so it also finds a link inside
// an open shadow root. url.protocol includes the colon, hence "http:" in the list. An unlisted
// scheme returns before preventDefault and stays with the web view. The handler name `pelno` must
// stay equal to bridge::kMessageHandler, or no click reaches the host.
std::string_view opener_click_script() {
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
  // Entries made through `add` land in `table`, which is returned once all groups are in.
  plugin_commands::Registrar add{table};
  plugin_commands::add_event_commands(add);
  plugin_commands::add_app_commands(add, options.app);
  plugin_commands::add_store_commands(add);
  plugin_commands::add_notification_commands(add);
  // Takes the whole options because the URL check travels in them next to the app's details.
  plugin_commands::add_opener_commands(add, options);
  plugin_commands::add_process_commands(add);
  plugin_commands::add_dialog_commands(add);
  plugin_commands::add_window_commands(add);
  plugin_commands::add_path_commands(add);
  plugin_commands::add_image_commands(add);
  // A name added to either list gets its refusal here without further code.
  add.unsupported("menu", kMenuCommands);
  add.unsupported("tray", kTrayCommands);
  return table;
}

}  // namespace fw
