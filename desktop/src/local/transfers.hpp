/*
 * Links a transfer's id to a shared atomic flag. The upload receiver registers the flag before it
 * announces the id, polls it between reads and unregisters it after closing the file.
 */
#pragma once
// Transfers in progress, each with a cancel flag.
#include <atomic>
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace desktop_lib::local {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

void register_active_transfer(const fw::AppHandle& app, const std::string& id, CancelFlag flag);
void unregister_active_transfer(const fw::AppHandle& app, const std::string& id);
void register_incoming_transfer(const fw::AppHandle& app, const std::string& id, CancelFlag flag);
void unregister_incoming_transfer(const fw::AppHandle& app, const std::string& id);

}  // namespace desktop_lib::local
