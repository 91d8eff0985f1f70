#pragma once
// Sealing of the service key in the store with the user's own protection.
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace desktop_lib::config {

// The text stored for `plain` (an empty key stays empty).
std::string seal_secret(const fw::AppHandle& app, const std::string& plain);
// The plain key for a stored text: a plain stored value comes back as it is;
// a sealed one that cannot be opened gives nothing.
std::optional<std::string> unseal_secret(const fw::AppHandle& app, const std::string& stored);

}  // namespace desktop_lib::config
