#pragma once
// Transfers in progress, each with a cancel flag: sends to phones in the
// outgoing registry, uploads from phones in the incoming one. A transfer
// inserts its entry before it moves its first byte and removes it when it
// ends; the pages only ever set the flag.
#include <atomic>
#include <memory>
#include <string>

#include "fw/app.hpp"
#include "fw/result.hpp"

namespace pelno::lan {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Outgoing registry (ids "out-…"); inserting a present id replaces its flag.
void register_active_transfer(const fw::AppHandle& app, const std::string& id, CancelFlag flag);
// Removing an absent id is no error.
void unregister_active_transfer(const fw::AppHandle& app, const std::string& id);
// Incoming registry (ids "in-…").
void register_incoming_transfer(const fw::AppHandle& app, const std::string& id, CancelFlag flag);
void unregister_incoming_transfer(const fw::AppHandle& app, const std::string& id);

// Sets the flag of the running transfer `id` (outgoing first, then
// incoming); "未找到进行中的传输" when neither registry holds it.
fw::Result<void> cancel_file_transfer(const fw::AppHandle& app, const std::string& id);

// Whether a registry holds `id` (for the pages' tests and the benchmarks).
bool is_outgoing_active(const fw::AppHandle& app, const std::string& id);
bool is_incoming_active(const fw::AppHandle& app, const std::string& id);

}  // namespace pelno::lan
