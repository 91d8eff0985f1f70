#pragma once
// The settings commands of the pages: get_config, save_config and
// refresh_pair_code.
#include <functional>

#include "fw/app.hpp"
#include "fw/commands.hpp"

namespace pelno::config {

// Told after `save_config` has written the settings, before it answers:
// the program restarts the LAN monitor there.
using AfterSave = std::function<void(const fw::AppHandle&)>;

void register_commands(fw::CommandTable& table, AfterSave after_save);

}  // namespace pelno::config
