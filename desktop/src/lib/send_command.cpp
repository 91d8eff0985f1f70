// The command `send_file` {filePath, targetIp?}: a task, since a send lasts
// as long as the file takes to flow.
#include "framework/commands.hpp"
#include "lib/commands.hpp"
#include "local/send.hpp"

namespace desktop_lib {

void register_send_commands(fw::CommandTable& table) {
  table.add("send_file", fw::CommandKind::Task, [](const fw::AppHandle& app, const fw::Json& args) -> fw::Result<fw::Json> {
    auto path = fw::arg<std::string>(args, "send_file", "filePath");
    if (!path) return fw::err(path.error());
    auto target = fw::arg<std::optional<std::string>>(args, "send_file", "targetIp");
    if (!target) return fw::err(target.error());
    return fw::null_answer(local::send_file(app, *path, *target));
  });
}

}  // namespace desktop_lib
