#include "shell/commands.hpp"

#include "config/commands.hpp"
#include "lan/commands.hpp"
#include "lan/monitor.hpp"
#include "shell/app_commands.hpp"
#include "shell/window_commands.hpp"
#include "tts/commands.hpp"

namespace pelno::shell {

// The fixed table of the pages' commands: fifteen run on the event-loop
// thread, seventeen as tasks.
fw::CommandTable build_command_table() {
  fw::CommandTable table;
  register_window_commands(table);  // show_window … set_legal_mode
  register_inline_commands(table);  // quit_app, get_lan_info, open_file, save/delete_temp_file
  // get_config, save_config (which restarts the LAN monitor), refresh_pair_code
  config::register_commands(table, lan::run_local_monitor);
  lan::register_peer_commands(table);
  lan::register_transfer_commands(table);
  register_wrapped_commands(table);  // set/get_autostart, ismsix, open_url
  tts::register_commands(table);
  lan::register_monitor_commands(table);
  lan::register_send_commands(table);
  return table;
}

}  // namespace pelno::shell
