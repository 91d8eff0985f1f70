#pragma once
// The command table of the pages, assembled from every unit.
#include "fw/app.hpp"
#include "fw/commands.hpp"

namespace pelno::shell {

fw::CommandTable build_command_table();

void register_settings_commands(fw::CommandTable& table);  // get_config, save_config, refresh_pair_code

}  // namespace pelno::shell
