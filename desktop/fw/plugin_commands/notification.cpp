// The "plugin:notification|*" commands: desktop notices, always permitted.
#include "fw/plugin_commands/registrar.hpp"

#include <string>
#include <vector>

namespace fw::plugin_commands {
namespace {

// The title is required. A missing body becomes empty text, so {"title":"Done"} gives a notice
// with the body "".
Result<Toast> toast_of(const Json& options, std::string_view cmd) {
  PELNO_TRY(title, arg<std::string>(options, cmd, "title"));
  PELNO_TRY(body, arg<std::optional<std::string>>(options, cmd, "body"));
  return Toast{*title, body->value_or("")};
}

// The notice's fields: inside "options", or the arguments themselves.
const Json& options_or_args(const Json& args) {
  // Returns a reference into args, so the result must not outlive them. If "options" is present
  // but is not an object, the arguments themselves are used and the title is looked for there.
  if (args.is_object() && args.contains("options") && args["options"].is_object()) return args["options"];
  return args;
}

}  // namespace

void add_notification_commands(const Registrar& add) {
  // Registers a command that ignores its arguments and gives a fixed answer. The value is captured
  // by copy because the handler runs after this function has returned; add is captured by
  // reference because it is used during registration only.
  auto constant = [&add](std::string_view cmd, Json v) {
    add("notification", cmd, CommandKind::Sync,
        [v](const AppHandle&, const CallContext&, const Json&) { return Result<Json>(v); });
  };
  constant("is_permission_granted", true);
  constant("request_permission", "granted");
  constant("permission_state", "granted");
  constant("check_permissions", Json{{"display", "granted"}});
  // Shown notices are the desktop's: none stays pending or active here.
  constant("get_pending", Json::array());
  constant("get_active", Json::array());
  constant("list_channels", Json::array());
  // These are accepted and answered with null, so a page that calls them carries on without an
  // error.
  for (auto cmd :
       {"register_action_types", "register_listener", "cancel", "remove_active", "delete_channel", "create_channel"})
    constant(cmd, Json());
  for (auto cmd : {"notify", "show"}) {
    add("notification", cmd, CommandKind::Sync,
        [cmd = std::string(cmd)](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
          PELNO_TRY(t, toast_of(options_or_args(args), cmd));
          return null_answer(app.notifications().show(t->title, t->body));
        });
  }
  add("notification", "batch", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(list, arg<Json>(args, "batch", "notifications"));
        if (!list->is_array()) return err(invalid_args("notifications", "batch", invalid_type(*list, "a sequence")));
        // The first pass reads every entry before anything is shown: if the third of three has no
        // title, none of them appears.
        std::vector<Toast> toasts;
        for (const auto& n : *list) {
          PELNO_TRY(t, toast_of(n, "batch"));
          toasts.push_back(*t);
        }
        // The second pass stops at the first notice that can't be shown. Those before it stay on
        // screen, so an error here does not mean that nothing was shown. An empty list is answered
        // with null.
        for (const auto& t : toasts)
          if (auto r = app.notifications().show(t.title, t.body); !r) return err(r.error());
        return Json();
      });
}

}  // namespace fw::plugin_commands
