// The "plugin:event|*" commands: listen, unlisten, emit and emit_to.
#include "fw/plugin_commands/registrar.hpp"

#include <cctype>
#include <string>

namespace fw::plugin_commands {
namespace {

// Accepts one or more letters, digits, or the four listed marks. "file:saved/1" passes, while "my
// event" fails at the space and "a.b" at the dot. The loop variable is unsigned because
// std::isalnum has undefined behaviour for negative values, which a plain char can hold for bytes
// above 127.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// Shared by all four commands, so a name that can be listened to can also be emitted, and the
// other way round.
Result<std::string> event_arg(const Json& args, std::string_view cmd) {
  PELNO_TRY(name, arg<std::string>(args, cmd, "event"));
  if (!valid_event_name(*name))
    return err(
        invalid_args("event", cmd, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return *name;
}

// A target window: its label as text, or an object with a "label".
Result<std::string> target_arg(const Json& args, std::string_view cmd) {
  // {"target":{"label":"main"}} and {"target":"main"} both give "main". An object without a text
  // label is an error here and does not fall through to the plain text read below.
  if (args.is_object() && args.contains("target") && args["target"].is_object()) {
    const Json& t = args["target"];
    if (t.contains("label") && t["label"].is_string()) return t["label"].get<std::string>();
    return err(invalid_args("target", cmd, "expected a window label"));
  }
  return arg<std::string>(args, cmd, "target");
}

}  // namespace

void add_event_commands(const Registrar& add) {
  add("event", "listen", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(name, event_arg(args, "listen"));
        // Every event reaches every page; the page keeps its handlers and only
        // needs an id to drop one later.
        return Json(app.state<PluginResources>().next_listener.fetch_add(1));
      });
  add("event", "unlisten", CommandKind::Sync,
      [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(name, event_arg(args, "unlisten"));
        // The id must be present and readable as a number, but it is not looked up: no listener
        // table exists on this side, and an id that was never handed out is answered the same way.
        PELNO_TRY(id, arg<uint64_t>(args, "unlisten", "eventId"));
        return Json();
      });
  add("event", "emit", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(name, event_arg(args, "emit"));
        // An event sent without a payload goes out with null as its payload.
        PELNO_TRY(payload, arg<std::optional<Json>>(args, "emit", "payload"));
        app.host().emit(*name, payload->value_or(Json()));
        return Json();
      });
  add("event", "emit_to", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        // The target is read before the name, so when both are bad the error is about the target.
        PELNO_TRY(target, target_arg(args, "emit_to"));
        PELNO_TRY(name, event_arg(args, "emit_to"));
        PELNO_TRY(payload, arg<std::optional<Json>>(args, "emit_to", "payload"));
        app.host().emit_to(*target, *name, payload->value_or(Json()));
        return Json();
      });
}

}  // namespace fw::plugin_commands
