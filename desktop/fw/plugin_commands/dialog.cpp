// The "plugin:dialog|*" commands: open, save and message dialogs.
#include "fw/plugin_commands/registrar.hpp"

#include <string>
#include <vector>

namespace fw::plugin_commands {
namespace {

// Reads the optional "filters" list from the open options. A missing or null list gives an empty
// vector, while any other value that is not an array is an error. One entry that can't be read
// fails the whole list, so no partial set of filters comes back. The input
// [{"name":"Pictures","extensions":["png","jpg"]}] gives one filter with two extensions.
Result<std::vector<DialogFilter>> filters_of(const Json& options) {
  std::vector<DialogFilter> out;
  if (!options.contains("filters") || options["filters"].is_null()) return out;
  const Json& list = options["filters"];
  if (!list.is_array()) return err(invalid_args("filters", "open", invalid_type(list, "a sequence")));
  for (const auto& f : list) {
    DialogFilter filter;
    PELNO_TRY(name, arg<std::string>(f, "open", "name"));
    PELNO_TRY(exts, arg<Json>(f, "open", "extensions"));
    filter.name = *name;
    if (!exts->is_array()) return err(invalid_args("extensions", "open", invalid_type(*exts, "a sequence")));
    for (const auto& e : *exts) {
      // Extensions are copied as written: a leading dot is neither added nor removed here.
      PELNO_TRY(ext, read_json<std::string>(e));
      filter.extensions.push_back(*ext);
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Gives the caller a JSON object in every successful case. When "options" is left out, an empty
// object stands in, so the later field reads fall back to their defaults instead of failing. A
// list or a text is refused with an error that names the command.
Result<Json> dialog_options(const Json& args, std::string_view cmd) {
  PELNO_TRY(options, arg<std::optional<Json>>(args, cmd, "options"));
  Json o = options->value_or(Json::object());
  if (!o.is_object()) return err(invalid_args("options", cmd, invalid_type(o, "a map")));
  return o;
}

}  // namespace

void add_dialog_commands(const Registrar& add) {
  // A dialog waits for the user: these run as tasks, off the event loop.
  add("dialog", "open", CommandKind::Task,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(o, dialog_options(args, "open"));
        OpenDialogOptions opts;
        PELNO_TRY(title, arg<std::optional<std::string>>(*o, "open", "title"));
        PELNO_TRY(multiple, arg<std::optional<bool>>(*o, "open", "multiple"));
        PELNO_TRY(directory, arg<std::optional<bool>>(*o, "open", "directory"));
        PELNO_TRY(filters, filters_of(*o));
        opts.title = title->value_or("");
        opts.multiple = multiple->value_or(false);
        opts.directory = directory->value_or(false);
        opts.filters = *filters;
        // The fields are all read before the dialog opens, so a badly typed option is reported
        // without bothering the user.
        PELNO_TRY(picked, app.dialogs().open(opts));
        // A successful call may still hold no choice, and the page then gets null, not an error.
        if (!picked->has_value()) return Json();
        const auto& paths = **picked;
        // The answer's shape follows the request, not the number of picks. One chosen file comes
        // back as ["/a/b.txt"] with multiple set, and as "/a/b.txt" without it.
        if (opts.multiple) return Json(paths);
        return paths.empty() ? Json() : Json(paths.front());
      });
  add("dialog", "save", CommandKind::Task,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(o, dialog_options(args, "save"));
        SaveDialogOptions opts;
        PELNO_TRY(title, arg<std::optional<std::string>>(*o, "save", "title"));
        PELNO_TRY(def, arg<std::optional<std::string>>(*o, "save", "defaultPath"));
        opts.title = title->value_or("");
        opts.default_path = def->value_or("");
        // As with open, a result without a value becomes null, and a failure of the dialog itself
        // is an error.
        PELNO_TRY(picked, app.dialogs().save(opts));
        return picked->has_value() ? Json(**picked) : Json();
      });
  add("dialog", "message", CommandKind::Task,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        // Unlike open and save, this command takes its fields straight from the arguments, not
        // from "options". The message is required; the title defaults to empty text and the kind
        // to "info".
        PELNO_TRY(message, arg<std::string>(args, "message", "message"));
        PELNO_TRY(title, arg<std::optional<std::string>>(args, "message", "title"));
        PELNO_TRY(kind, arg<std::optional<std::string>>(args, "message", "kind"));
        return null_answer(app.dialogs().message(title->value_or(""), *message, kind->value_or("info")));
      });
}

}  // namespace fw::plugin_commands
