#pragma once
// The command table of the pages, assembled from every unit.
#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "lan/commands.hpp"

namespace pelno::shell {

fw::CommandTable build_command_table();

// Each unit adds its own commands.
void register_settings_commands(fw::CommandTable& table);  // get_config, save_config, refresh_pair_code
void register_monitor_commands(fw::CommandTable& table);   // start_monitor
void register_send_commands(fw::CommandTable& table);      // send_file

// The monitor start and the two background tasks of the start-up.
void run_local_monitor(const fw::AppHandle& app);
void startup_monitor_task(const fw::AppHandle& app);
void peer_timeout_ticker(const fw::AppHandle& app);

}  // namespace pelno::shell
