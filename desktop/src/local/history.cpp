// Placeholder: replaced by the real implementation.
#include "local/history.hpp"
namespace desktop_lib::local {
void append_transfer_history(const fw::AppHandle&, const std::string&, uint64_t, const std::string&, const std::string&, const std::string&, const std::optional<std::string>&) {}
}
