// Placeholder: replaced by the real implementation.
#include "notify/notify.hpp"
namespace desktop_lib::notify {
void handle_incoming_message(const fw::AppHandle&, const std::string&, const std::string&, const std::string&, const std::string&, int64_t) {}
}
