#pragma once
// The command table of the pages, assembled from every unit.
#include "fw/commands.hpp"

namespace pelno::shell {

fw::CommandTable build_command_table();

}  // namespace pelno::shell
