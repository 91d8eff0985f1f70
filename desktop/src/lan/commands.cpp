// The page commands of the LAN unit: the paired phones, incoming offers,
// running transfers, the transfer history and sending a file.
#include "lan/commands.hpp"

#include "fw/commands.hpp"
#include "lan/history.hpp"
#include "lan/offers.hpp"
#include "lan/peers.hpp"
#include "lan/send.hpp"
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

// `send_file` {filePath, targetIp?, fileName?}: a task, since a send lasts
// as long as the file takes to flow. `fileName` is the name the phone and
// the pages see when it differs from the file's own (a dropped file's
// staged copy).
void register_send_commands(fw::CommandTable& table) {
  table.add("send_file", fw::CommandKind::Task,
            [](const fw::AppHandle& app, const fw::Json& args) -> fw::Result<fw::Json> {
              PELNO_TRY(path, fw::arg<std::string>(args, "send_file", "filePath"));
              PELNO_TRY(target, fw::arg<std::optional<std::string>>(args, "send_file", "targetIp"));
              PELNO_TRY(name, fw::arg<std::optional<std::string>>(args, "send_file", "fileName"));
              return fw::null_answer(send_file(app, *path, *target, *name));
            });
}

}  // namespace pelno::lan
