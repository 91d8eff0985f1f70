// The "plugin:opener|*" commands: URLs and folders opened by the system's handler.
#include "fw/plugin_commands/registrar.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace fw::plugin_commands {
namespace {

namespace fs = std::filesystem;

}  // namespace

void add_opener_commands(const Registrar& add, const PluginCommandOptions& options) {
  // The check is copied into the handler, which therefore does not depend on options after
  // registration.
  auto check = options.check_open_url;
  add("opener", "open_url", CommandKind::Sync,
      [check](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(url, arg<std::string>(args, "open_url", "url"));
        PELNO_TRY(with, arg<std::optional<std::string>>(args, "open_url", "with"));
        std::string program = with->value_or("");
        // Without a check, every URL is refused. The error names the requested program only if one
        // was given.
        if (!check)
          return err(fmt::format("Not allowed to open url {}{}", *url, program.empty() ? "" : " with " + program));
        // The check sees both the URL and the program, and it runs before the refusal of named
        // programs, so a URL it rejects is reported with the check's own error.
        PELNO_TRY(r, check(*url, program));
        // The page never picks the program that runs: the system's handler opens it.
        if (!program.empty()) return err("opening a URL with a named program is not supported on this host");
        return null_answer(app.opener().open_url(*url));
      });
  add("opener", "reveal_item_in_dir", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        std::vector<std::string> paths;
        // "paths" takes precedence when both forms are given; a single "path" becomes a list of
        // one, so the steps below handle one case.
        if (args.is_object() && args.contains("paths")) {
          PELNO_TRY(list, arg<Json>(args, "reveal_item_in_dir", "paths"));
          for (const auto& p : *list) {
            PELNO_TRY(s, read_json<std::string>(p));
            paths.push_back(*s);
          }
        } else {
          PELNO_TRY(p, arg<std::string>(args, "reveal_item_in_dir", "path"));
          paths.push_back(*p);
        }
        // Every item is checked before any folder opens, so one bad path in the list means that
        // nothing opens. Relative paths are refused. The error_code form of exists reports a
        // failed lookup as false instead of throwing, so that also ends in "no such item".
        for (const auto& p : paths) {
          fs::path path(p);
          std::error_code ec;
          if (!path.is_absolute() || !fs::exists(path, ec))
            return err(fmt::format("Failed to reveal {}: no such item", p));
        }
        // The folder of each item opens in the file manager.
        for (const auto& p : paths)
          if (auto r = app.opener().open_path(fs::path(p).parent_path().string()); !r) return err(r.error());
        return Json();
      });
}

}  // namespace fw::plugin_commands
