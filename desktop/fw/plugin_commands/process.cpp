// The "plugin:process|*" and "plugin:autostart|*" commands.
#include "fw/plugin_commands/registrar.hpp"

#include <cstdint>
#include <limits>

namespace fw::plugin_commands {

void add_process_commands(const Registrar& add) {
  add("process", "exit", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(code, arg<std::optional<int64_t>>(args, "exit", "code"));
        // The code is read as 64 bits and checked before it is narrowed, so 3000000000 is refused
        // instead of turning into another exit code. A missing code means 0, which passes the
        // check; args["code"] is therefore read only when the page sent one.
        int64_t c = code->value_or(0);
        if (c < std::numeric_limits<int32_t>::min() || c > std::numeric_limits<int32_t>::max())
          return err(invalid_args("code", "exit", invalid_value(args["code"], "i32")));
        app.host().exit(static_cast<int>(c));
        return Json();
      });
  add("process", "restart", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
        app.host().restart();
        return Json();
      });
  // Enable and disable ignore their arguments and hand the outcome of the autostart call to
  // null_answer.
  add("autostart", "enable", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) { return null_answer(app.autostart().enable()); });
  add("autostart", "disable", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) { return null_answer(app.autostart().disable()); });
  add("autostart", "is_enabled", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
        // If the state can't be read, the page gets an error and not false, so "off" and "unknown"
        // stay distinct.
        PELNO_TRY(on, app.autostart().is_enabled());
        return Json(*on);
      });
}

}  // namespace fw::plugin_commands
