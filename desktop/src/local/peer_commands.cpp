// The page command that lists the paired phones.
#include "local/commands.hpp"
#include "local/peers.hpp"

namespace desktop_lib::local {

void register_peer_commands(fw::CommandTable& table) {
  table.add("get_paired_mobiles", fw::CommandKind::Sync, [](const fw::AppHandle& app, const fw::Json&) {
    fw::Json list = fw::Json::array();
    for (const auto& p : list_paired_mobiles(app)) list.push_back(mobile_peer_to_json(p));
    return fw::Result<fw::Json>(std::move(list));
  });
}

}  // namespace desktop_lib::local
