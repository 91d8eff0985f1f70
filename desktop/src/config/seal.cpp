// Placeholder: replaced by the real implementation.
#include "config/seal.hpp"
namespace desktop_lib::config {
std::string seal_secret(const fw::AppHandle&, const std::string& plain) { return plain; }
std::optional<std::string> unseal_secret(const fw::AppHandle&, const std::string& stored) { return stored; }
}  // namespace desktop_lib::config
