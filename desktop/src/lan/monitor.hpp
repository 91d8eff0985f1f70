#pragma once
// The start of the LAN monitor: the receive service on the configured port
// and the discovery.
#include "fw/app.hpp"
#include "fw/commands.hpp"

namespace pelno::lan {

// Starts the receive service on the configured port and the discovery; a
// failure is logged, never thrown.
void run_local_monitor(const fw::AppHandle& app);

// The start-up's background task: the first monitor start.
void startup_monitor_task(const fw::AppHandle& app);

void register_monitor_commands(fw::CommandTable& table);  // start_monitor

}  // namespace pelno::lan
