#pragma once
// The page commands of the LAN unit.
#include "fw/commands.hpp"

namespace pelno::lan {

void register_peer_commands(fw::CommandTable& table);      // get_paired_mobiles
void register_transfer_commands(fw::CommandTable& table);  // respond_receive_request, cancel_file_transfer,
                                                           // get_transfer_history, clear_transfer_history
void register_send_commands(fw::CommandTable& table);      // send_file
// start_monitor: see lan/monitor.hpp.
}  // namespace pelno::lan
