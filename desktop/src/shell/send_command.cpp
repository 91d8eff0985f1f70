// The command `send_file` {filePath, targetIp?, fileName?}: a task, since a
// send lasts as long as the file takes to flow. `fileName` is the name the
// phone and the pages see when it differs from the file's own (a dropped
// file's staged copy).
#include "fw/commands.hpp"
#include "shell/commands.hpp"
#include "lan/send.hpp"

namespace pelno::shell {

void register_send_commands(fw::CommandTable& table) {
  table.add("send_file", fw::CommandKind::Task,
            [](const fw::AppHandle& app, const fw::Json& args) -> fw::Result<fw::Json> {
              PELNO_TRY(path, fw::arg<std::string>(args, "send_file", "filePath"));
              PELNO_TRY(target, fw::arg<std::optional<std::string>>(args, "send_file", "targetIp"));
              PELNO_TRY(name, fw::arg<std::optional<std::string>>(args, "send_file", "fileName"));
              return fw::null_answer(lan::send_file(app, *path, *target, *name));
            });
}

}  // namespace pelno::shell
