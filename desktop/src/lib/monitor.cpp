// Placeholder: replaced by the real implementation.
#include "lib/commands.hpp"
namespace desktop_lib {
void register_monitor_commands(fw::CommandTable&) {}
void run_local_monitor(const fw::AppHandle&) {}
void startup_monitor_task(const fw::AppHandle&) {}
void peer_timeout_ticker(const fw::AppHandle&) {}
}
