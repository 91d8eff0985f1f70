#pragma once
// The command table of the pages, assembled from every unit.
#include "framework/app.hpp"
#include "framework/commands.hpp"

namespace desktop_lib {

fw::CommandTable build_command_table();

// Each unit adds its own commands.
void register_settings_commands(fw::CommandTable& table);  // get_config, save_config, refresh_pair_code
void register_monitor_commands(fw::CommandTable& table);   // start_monitor
void register_send_commands(fw::CommandTable& table);      // send_file

// The monitor start and the two background tasks of the start-up.
void run_local_monitor(const fw::AppHandle& app);
void startup_monitor_task(const fw::AppHandle& app);
void peer_timeout_ticker(const fw::AppHandle& app);

}  // namespace desktop_lib

namespace desktop_lib::local {
void register_peer_commands(fw::CommandTable& table);      // get_paired_mobiles
void register_transfer_commands(fw::CommandTable& table);  // respond_receive_request, cancel_file_transfer,
                                                           // get_transfer_history, clear_transfer_history
}  // namespace desktop_lib::local
