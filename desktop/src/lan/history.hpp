#pragma once
// The transfer history, key `records` of "transfer_history.json": the
// newest 200 ended transfers, oldest first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/json.hpp"
#include "fw/result.hpp"

namespace pelno::lan {

inline constexpr const char* kHistoryStore = "transfer_history.json";
inline constexpr const char* kHistoryKey = "records";
inline constexpr size_t kHistoryLimit = 200;

struct TransferHistoryItem {
  std::string filename;
  uint64_t size = 0;
  uint64_t time = 0;
  std::string peer;
  std::string direction;  // "incoming" or "outgoing"
  std::string status;     // "completed", "failed" or "cancelled"
  std::optional<std::string> path;
  bool operator==(const TransferHistoryItem&) const = default;
};

// The object form; `path` is left out when there is none.
fw::Json history_item_to_json(const TransferHistoryItem& item);
// One item in the object form or the seven-element array form.
fw::Result<TransferHistoryItem> history_item_from_json(const fw::Json& v);
// A whole list, all or nothing: the first unreadable element fails it.
fw::Result<std::vector<TransferHistoryItem>> history_items_from_json(const fw::Json& v);

// Records one ended transfer (under the history's lock), keeps the newest
// 200, then emits `transfer-history-updated` and `file-transfer-complete`.
// Reports nothing to the caller.
void append_transfer_history(const fw::AppHandle& app, const std::string& filename, uint64_t size,
                             const std::string& peer, const std::string& direction, const std::string& status,
                             const std::optional<std::string>& path);

// The stored list as a JSON array of objects; never fails (empty array).
fw::Json get_transfer_history(const fw::AppHandle& app);
// Empties the list; "打开传输历史存储失败: {}" or "保存失败: {}".
fw::Result<void> clear_transfer_history(const fw::AppHandle& app);

}  // namespace pelno::lan
