/*
 * Builds the pages' command table by passing one table through six register functions in turn,
 * then returning it.
 */
#include "lib/commands.hpp"

#include "tts/tts.hpp"

namespace desktop_lib {

fw::CommandTable build_command_table() {
  fw::CommandTable table;
  register_settings_commands(table);
  tts::register_commands(table);
  register_monitor_commands(table);
  local::register_peer_commands(table);
  local::register_transfer_commands(table);
  register_send_commands(table);
  return table;
}

}  // namespace desktop_lib
