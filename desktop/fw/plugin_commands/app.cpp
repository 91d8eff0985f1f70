// The "plugin:app|*" commands: the program's name, version and identifier.
#include "fw/plugin_commands/registrar.hpp"

namespace fw::plugin_commands {

void add_app_commands(const Registrar& add, const AppInfo& info) {
  auto value = [&add](std::string_view cmd, Json v) {
    add("app", cmd, CommandKind::Sync,
        [v](const AppHandle&, const CallContext&, const Json&) { return Result<Json>(v); });
  };
  value("version", info.version);
  value("name", info.name);
  value("identifier", info.identifier);
  value("framework_version", kFrameworkVersion);
  value("bundle_type", Json());  // not known for a program built from source
  value("supports_multiple_windows", true);
  // Phone back-button listeners: there is nothing to listen to here.
  value("register_listener", Json());
  value("remove_listener", Json());
}

}  // namespace fw::plugin_commands
