// The page commands of the LAN unit: the paired phones, incoming offers,
// running transfers and the transfer history.
#include "lan/commands.hpp"

#include "fw/commands.hpp"
#include "lan/history.hpp"
#include "lan/offers.hpp"
#include "lan/peers.hpp"
#include "lan/transfers.hpp"

namespace pelno::lan {

void register_peer_commands(fw::CommandTable& table) {
  table.add("get_paired_mobiles", fw::CommandKind::Sync, [](const fw::AppHandle& app, const fw::Json&) {
    fw::Json list = fw::Json::array();
    for (const auto& p : list_paired_mobiles(app)) list.push_back(mobile_peer_to_json(p));
    return fw::Result<fw::Json>(std::move(list));
  });
}

void register_transfer_commands(fw::CommandTable& table) {
  table.add("respond_receive_request", fw::CommandKind::Sync,
            [](const fw::AppHandle& app, const fw::Json& args) -> fw::Result<fw::Json> {
              PELNO_TRY(id, fw::arg<std::string>(args, "respond_receive_request", "id"));
              PELNO_TRY(accept, fw::arg<bool>(args, "respond_receive_request", "accept"));
              return fw::null_answer(respond_receive_request(app, *id, *accept));
            });
  table.add("cancel_file_transfer", fw::CommandKind::Sync,
            [](const fw::AppHandle& app, const fw::Json& args) -> fw::Result<fw::Json> {
              PELNO_TRY(id, fw::arg<std::string>(args, "cancel_file_transfer", "id"));
              return fw::null_answer(cancel_file_transfer(app, *id));
            });
  table.add(
      "get_transfer_history", fw::CommandKind::Sync,
      [](const fw::AppHandle& app, const fw::Json&) -> fw::Result<fw::Json> { return get_transfer_history(app); });
  table.add("clear_transfer_history", fw::CommandKind::Sync,
            [](const fw::AppHandle& app, const fw::Json&) -> fw::Result<fw::Json> {
              return fw::null_answer(clear_transfer_history(app));
            });
}

}  // namespace pelno::lan
