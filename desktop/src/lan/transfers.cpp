/*
 * Keeps the cancel flags of running transfers by id in two mutex-guarded maps, held as application
 * state, one for sends and one for uploads. A transfer shares its flag with the map: cancelling
 * only stores true in it, and the upload loop stops when it next loads the flag. The transfer must
 * unregister its id when it ends, else a later cancel would still report success.
 */
#include "lan/transfers.hpp"

#include <mutex>
#include <unordered_map>

namespace pelno::lan {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, CancelFlag> flags;

  void insert(const std::string& id, CancelFlag flag) {
    std::lock_guard lk(mu);
    // A replaced flag is out of reach of `cancel`, though whoever still holds it keeps it alive.
    flags[id] = std::move(flag);
  }
  void remove(const std::string& id) {
    std::lock_guard lk(mu);
    flags.erase(id);
  }
  bool cancel(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = flags.find(id);
    if (it == flags.end()) return false;
    // The entry stays until its transfer removes it, so a second cancel before then also answers
    // true.
    if (it->second) it->second->store(true, std::memory_order_seq_cst);
    return true;
  }
  bool contains(const std::string& id) {
    std::lock_guard lk(mu);
    return flags.count(id) != 0;
  }
};

// Distinct types, so each application has one of each.
struct OutgoingTransfers : Registry {};
struct IncomingTransfers : Registry {};

}  // namespace

void register_active_transfer(const fw::AppHandle& app, const std::string& id, CancelFlag flag) {
  app.state<OutgoingTransfers>().insert(id, std::move(flag));
}

void unregister_active_transfer(const fw::AppHandle& app, const std::string& id) {
  app.state<OutgoingTransfers>().remove(id);
}

void register_incoming_transfer(const fw::AppHandle& app, const std::string& id, CancelFlag flag) {
  app.state<IncomingTransfers>().insert(id, std::move(flag));
}

void unregister_incoming_transfer(const fw::AppHandle& app, const std::string& id) {
  app.state<IncomingTransfers>().remove(id);
}

fw::Result<void> cancel_file_transfer(const fw::AppHandle& app, const std::string& id) {
  // One registry at a time: the first lock is released before the second is taken.
  if (app.state<OutgoingTransfers>().cancel(id)) return {};
  if (app.state<IncomingTransfers>().cancel(id)) return {};
  return fw::err("未找到进行中的传输");
}

bool is_outgoing_active(const fw::AppHandle& app, const std::string& id) {
  return app.state<OutgoingTransfers>().contains(id);
}

bool is_incoming_active(const fw::AppHandle& app, const std::string& id) {
  return app.state<IncomingTransfers>().contains(id);
}

}  // namespace pelno::lan
