// Placeholder: replaced by the real implementation.
#include "lib/commands.hpp"
namespace desktop_lib {
void register_settings_commands(fw::CommandTable&) {}
}
