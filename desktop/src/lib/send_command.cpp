// Placeholder: replaced by the real implementation.
#include "lib/commands.hpp"
namespace desktop_lib {
void register_send_commands(fw::CommandTable&) {}
}
