// Placeholder: replaced by the real implementation.
#include "lib/commands.hpp"
namespace desktop_lib::local {
void register_peer_commands(fw::CommandTable&) {}
}
