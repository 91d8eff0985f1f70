#include "lan/history.hpp"

#include <mutex>

#include "fw/commands.hpp"
#include "fw/log.hpp"
#include "lan/log_target.hpp"

namespace pelno::lan {
namespace {

// One append or clear at a time: open, read, change and save as one step.
struct HistoryLock {
  std::mutex mu;
};

// Whether a stored item gave a key twice. The JSON reader keeps the last
// value of such a key, so the store tells which objects had one; an item
// among them is unreadable, and with it the whole list.
bool an_item_repeats_a_key(const fw::Store& store) {
  for (const std::string& pointer : store.duplicate_key_objects(kHistoryKey)) {
    // "/7": the element itself, not an object nested in one of its values.
    if (pointer.size() > 1 && pointer.find('/', 1) == std::string::npos) return true;
  }
  return false;
}

std::vector<TransferHistoryItem> read_records(const fw::Store& store) {
  auto v = store.get(kHistoryKey);
  if (!v) return {};
  if (an_item_repeats_a_key(store)) return {};
  auto items = history_items_from_json(*v);
  if (!items) return {};
  return std::move(items).value();
}

}  // namespace

fw::Json history_item_to_json(const TransferHistoryItem& item) {
  fw::Json j = fw::Json::object();
  j["filename"] = item.filename;
  j["size"] = item.size;
  j["time"] = item.time;
  j["peer"] = item.peer;
  j["direction"] = item.direction;
  j["status"] = item.status;
  if (item.path) j["path"] = *item.path;
  return j;
}

fw::Result<TransferHistoryItem> history_item_from_json(const fw::Json& v) {
  TransferHistoryItem item;
  if (v.is_object()) {
    PELNO_TRY(filename, fw::field<std::string>(v, "filename"));
    PELNO_TRY(size, fw::field<uint64_t>(v, "size"));
    PELNO_TRY(time, fw::field<uint64_t>(v, "time"));
    PELNO_TRY(peer, fw::field<std::string>(v, "peer"));
    PELNO_TRY(direction, fw::field<std::string>(v, "direction"));
    PELNO_TRY(status, fw::field<std::string>(v, "status"));
    std::optional<std::string> path;
    if (auto it = v.find("path"); it != v.end()) {
      PELNO_TRY(p, fw::read_json<std::optional<std::string>>(*it));
      path = *p;
    }
    return TransferHistoryItem{*filename, *size, *time, *peer, *direction, *status, path};
  }
  if (v.is_array()) {
    if (v.size() != 7)
      return fw::err(fmt::format("invalid length {}, expected struct TransferHistoryItem with 7 elements", v.size()));
    PELNO_TRY(filename, fw::read_json<std::string>(v[0]));
    PELNO_TRY(size, fw::read_json<uint64_t>(v[1]));
    PELNO_TRY(time, fw::read_json<uint64_t>(v[2]));
    PELNO_TRY(peer, fw::read_json<std::string>(v[3]));
    PELNO_TRY(direction, fw::read_json<std::string>(v[4]));
    PELNO_TRY(status, fw::read_json<std::string>(v[5]));
    PELNO_TRY(path, fw::read_json<std::optional<std::string>>(v[6]));
    return TransferHistoryItem{*filename, *size, *time, *peer, *direction, *status, *path};
  }
  return fw::err(fw::invalid_type(v, "struct TransferHistoryItem"));
}

fw::Result<std::vector<TransferHistoryItem>> history_items_from_json(const fw::Json& v) {
  if (!v.is_array()) return fw::err(fw::invalid_type(v, "a sequence"));
  std::vector<TransferHistoryItem> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    PELNO_TRY(item, history_item_from_json(e));
    out.push_back(std::move(item).value());
  }
  return out;
}

void append_transfer_history(const fw::AppHandle& app, const std::string& filename, uint64_t size,
                             const std::string& peer, const std::string& direction, const std::string& status,
                             const std::optional<std::string>& path) {
  int64_t now = app.clock().unix_seconds();
  TransferHistoryItem item{filename, size, now < 0 ? 0 : static_cast<uint64_t>(now), peer, direction, status, path};
  {
    std::lock_guard lk(app.state<HistoryLock>().mu);
    auto store = app.store(kHistoryStore);
    if (!store) {
      fw::log::warn(kLogTarget, "打开传输历史存储失败: {}", store.error());
      return;
    }
    auto records = read_records(**store);
    records.push_back(item);
    size_t drop = records.size() > kHistoryLimit ? records.size() - kHistoryLimit : 0;
    fw::Json list = fw::Json::array();
    for (size_t i = drop; i < records.size(); ++i) list.push_back(history_item_to_json(records[i]));
    (*store)->set(kHistoryKey, std::move(list));
    // A failed save puts the store back to what its file holds, so the
    // record is lost rather than kept in memory only: the list shown stays
    // the one on disk.
    (void)(*store)->save();
  }
  app.emit("transfer-history-updated", nullptr);
  fw::Json done = fw::Json::object();
  done["filename"] = item.filename;
  done["size"] = item.size;
  done["peer"] = item.peer;
  done["direction"] = item.direction;
  done["status"] = item.status;
  done["time"] = item.time;
  app.emit("file-transfer-complete", done);
}

fw::Json get_transfer_history(const fw::AppHandle& app) {
  fw::Json out = fw::Json::array();
  auto store = app.store(kHistoryStore);
  if (!store) return out;
  for (const auto& item : read_records(**store)) out.push_back(history_item_to_json(item));
  return out;
}

fw::Result<void> clear_transfer_history(const fw::AppHandle& app) {
  {
    std::lock_guard lk(app.state<HistoryLock>().mu);
    auto store = app.store(kHistoryStore);
    if (!store) return fw::err(fmt::format("打开传输历史存储失败: {}", store.error()));
    (*store)->set(kHistoryKey, fw::Json::array());
    auto saved = (*store)->save();
    if (!saved) return fw::err(fmt::format("保存失败: {}", saved.error()));
  }
  app.emit("transfer-history-updated", nullptr);
  fw::log::info(kLogTarget, "传输历史已清空");
  return {};
}

}  // namespace pelno::lan
