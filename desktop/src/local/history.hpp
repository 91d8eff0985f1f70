/*
 * Declares the call for one transfer's outcome; the upload route passes the bytes written as size,
 * and no path when the connection ended early.
 */
#pragma once
// The transfer history, key `records` of "transfer_history.json".
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace desktop_lib::local {

void append_transfer_history(const fw::AppHandle& app, const std::string& filename, uint64_t size,
                             const std::string& peer, const std::string& direction, const std::string& status,
                             const std::optional<std::string>& path);

}  // namespace desktop_lib::local
