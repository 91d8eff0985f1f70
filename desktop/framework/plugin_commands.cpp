#include "framework/plugin_commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <variant>
#include <vector>

#include "framework/log.hpp"

namespace fw {
namespace {

namespace fs = std::filesystem;

// ---- resources: loaded stores and pictures, by id ----

struct StoreResource {
  std::string name;
  bool auto_save = true;
  Json defaults = Json::object();
};

struct ImageResource {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PluginResources {
  std::mutex mu;
  uint32_t next_rid = 1;
  std::map<uint32_t, std::variant<StoreResource, ImageResource>> table;
  std::map<std::string, uint32_t> store_rids;  // store name -> its id while loaded
  std::atomic<uint64_t> next_listener{1};

  uint32_t add(std::variant<StoreResource, ImageResource> r) {
    uint32_t rid = next_rid++;
    table.emplace(rid, std::move(r));
    return rid;
  }
};

std::string bad_rid(uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

std::string unsupported_text(std::string_view key) { return fmt::format("{} is not supported on this host", key); }

using Fn = ContextCommandFn;

struct Registrar {
  CommandTable& table;
  void operator()(std::string_view ns, std::string_view cmd, CommandKind kind, Fn fn) const {
    table.add_with_context(fmt::format("plugin:{}|{}", ns, cmd), kind, std::move(fn));
  }
  void unsupported(std::string_view ns, std::initializer_list<std::string_view> cmds) const {
    for (auto cmd : cmds) {
      std::string key = fmt::format("plugin:{}|{}", ns, cmd);
      table.add_with_context(key, CommandKind::Sync, [key](const AppHandle&, const CallContext&, const Json&) {
        return Result<Json>(err(unsupported_text(key)));
      });
    }
  }
};

// ---- event ----

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

Result<std::string> event_arg(const Json& args, std::string_view cmd) {
  PELNO_TRY(name, arg<std::string>(args, cmd, "event"));
  if (!valid_event_name(*name))
    return err(invalid_args("event", cmd,
                            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return *name;
}

// A target window: its label as text, or an object with a "label".
Result<std::string> target_arg(const Json& args, std::string_view cmd) {
  if (args.is_object() && args.contains("target") && args["target"].is_object()) {
    const Json& t = args["target"];
    if (t.contains("label") && t["label"].is_string()) return t["label"].get<std::string>();
    return err(invalid_args("target", cmd, "expected a window label"));
  }
  return arg<std::string>(args, cmd, "target");
}

void add_event_commands(const Registrar& add) {
  add("event", "listen", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(name, event_arg(args, "listen"));
    // Every event reaches every page; the page keeps its handlers and only
    // needs an id to drop one later.
    return Json(app.state<PluginResources>().next_listener.fetch_add(1));
  });
  add("event", "unlisten", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(name, event_arg(args, "unlisten"));
    PELNO_TRY(id, arg<uint64_t>(args, "unlisten", "eventId"));
    return Json();
  });
  add("event", "emit", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(name, event_arg(args, "emit"));
    PELNO_TRY(payload, arg<std::optional<Json>>(args, "emit", "payload"));
    app.host().emit(*name, payload->value_or(Json()));
    return Json();
  });
  add("event", "emit_to", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(target, target_arg(args, "emit_to"));
    PELNO_TRY(name, event_arg(args, "emit_to"));
    PELNO_TRY(payload, arg<std::optional<Json>>(args, "emit_to", "payload"));
    app.host().emit_to(*target, *name, payload->value_or(Json()));
    return Json();
  });
}

// ---- app ----

void add_app_commands(const Registrar& add, const AppInfo& info) {
  auto value = [&add](std::string_view cmd, Json v) {
    add("app", cmd, CommandKind::Sync, [v](const AppHandle&, const CallContext&, const Json&) { return Result<Json>(v); });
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

// ---- store ----

Result<std::pair<std::shared_ptr<Store>, StoreResource>> store_of(const AppHandle& app, const Json& args,
                                                                   std::string_view cmd) {
  PELNO_TRY(rid, arg<uint32_t>(args, cmd, "rid"));
  StoreResource res;
  {
    auto& r = app.state<PluginResources>();
    std::lock_guard lk(r.mu);
    auto it = r.table.find(*rid);
    if (it == r.table.end() || !std::holds_alternative<StoreResource>(it->second)) return err(bad_rid(*rid));
    res = std::get<StoreResource>(it->second);
  }
  PELNO_TRY(store, app.store(res.name));
  return std::pair{*store, res};
}

// After a change: with auto-save on, the store is written in the
// background (each save writes the newest state; a failure is logged).
void changed(const AppHandle& app, const std::shared_ptr<Store>& store, const StoreResource& res) {
  if (!res.auto_save) return;
  app.runtime().spawn([store] {
    if (auto r = store->save(); !r) log::error("desktop_lib", "保存存储 {} 失败: {}", store->name(), r.error());
  });
}

// Replaces the whole content of a store.
void replace_content(Store& store, const Json& data) {
  for (const auto& key : store.keys())
    if (!data.contains(key)) store.remove(key);
  for (auto it = data.begin(); it != data.end(); ++it) store.set(it.key(), it.value());
}

Result<Json> read_store_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) return err("failed to read the store file " + file.string());
  Json parsed = Json::parse(ss.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return err("the store file " + file.string() + " does not hold a JSON object");
  return parsed;
}

// An option given at the top level or inside "options".
const Json* option(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  if (args.contains(key)) return &args[key];
  if (args.contains("options") && args["options"].is_object() && args["options"].contains(key))
    return &args["options"][key];
  return nullptr;
}

void add_store_commands(const Registrar& add) {
  add("store", "load", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(path, arg<std::string>(args, "load", "path"));
    if (path->find('\0') != std::string::npos || path->find('/') != std::string::npos)
      return err(invalid_args("path", "load", "a store is named by a plain file name"));
    StoreResource res;
    res.name = *path;
    if (const Json* a = option(args, "autoSave")) res.auto_save = !(a->is_boolean() && !a->get<bool>());
    if (const Json* d = option(args, "defaults"); d && d->is_object()) res.defaults = *d;
    PELNO_TRY(store, app.store(*path));
    auto& r = app.state<PluginResources>();
    std::lock_guard lk(r.mu);
    if (auto it = r.store_rids.find(*path); it != r.store_rids.end()) return Json(it->second);
    uint32_t rid = r.add(res);
    r.store_rids[*path] = rid;
    return Json(rid);
  });
  add("store", "get_store", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(path, arg<std::string>(args, "get_store", "path"));
    auto& r = app.state<PluginResources>();
    std::lock_guard lk(r.mu);
    auto it = r.store_rids.find(*path);
    return it == r.store_rids.end() ? Json() : Json(it->second);
  });
  add("store", "get", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "get"));
    PELNO_TRY(key, arg<std::string>(args, "get", "key"));
    auto v = s->first->get(*key);
    return Json::array({v ? *v : Json(), v.has_value()});
  });
  add("store", "set", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "set"));
    PELNO_TRY(key, arg<std::string>(args, "set", "key"));
    PELNO_TRY(value, arg<Json>(args, "set", "value"));
    s->first->set(*key, *value);
    changed(app, s->first, s->second);
    return Json();
  });
  add("store", "has", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "has"));
    PELNO_TRY(key, arg<std::string>(args, "has", "key"));
    return Json(s->first->get(*key).has_value());
  });
  add("store", "delete", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "delete"));
    PELNO_TRY(key, arg<std::string>(args, "delete", "key"));
    bool removed = s->first->remove(*key);
    if (removed) changed(app, s->first, s->second);
    return Json(removed);
  });
  add("store", "clear", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "clear"));
    replace_content(*s->first, Json::object());
    changed(app, s->first, s->second);
    return Json();
  });
  add("store", "reset", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "reset"));
    replace_content(*s->first, s->second.defaults);
    changed(app, s->first, s->second);
    return Json();
  });
  add("store", "keys", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "keys"));
    Json out = Json::array();
    for (const auto& k : s->first->keys()) out.push_back(k);
    return out;
  });
  add("store", "values", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "values"));
    Json out = Json::array();
    Json all = s->first->snapshot();
    for (auto it = all.begin(); it != all.end(); ++it) out.push_back(it.value());
    return out;
  });
  add("store", "entries", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "entries"));
    Json out = Json::array();
    Json all = s->first->snapshot();
    for (auto it = all.begin(); it != all.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
    return out;
  });
  add("store", "length", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "length"));
    return Json(s->first->keys().size());
  });
  add("store", "reload", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "reload"));
    PELNO_TRY(data, read_store_file(s->first->file()));
    replace_content(*s->first, *data);
    return Json();
  });
  add("store", "save", CommandKind::Task, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(s, store_of(app, args, "save"));
    return null_answer(s->first->save());
  });
}

// ---- notification ----

Result<Toast> toast_of(const Json& options, std::string_view cmd) {
  PELNO_TRY(title, arg<std::string>(options, cmd, "title"));
  PELNO_TRY(body, arg<std::optional<std::string>>(options, cmd, "body"));
  return Toast{*title, body->value_or("")};
}

// The notice's fields: inside "options", or the arguments themselves.
const Json& options_or_args(const Json& args) {
  if (args.is_object() && args.contains("options") && args["options"].is_object()) return args["options"];
  return args;
}

void add_notification_commands(const Registrar& add) {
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
  for (auto cmd : {"register_action_types", "register_listener", "cancel", "remove_active", "delete_channel",
                   "create_channel"})
    constant(cmd, Json());
  for (auto cmd : {"notify", "show"}) {
    add("notification", cmd, CommandKind::Sync,
        [cmd = std::string(cmd)](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
          PELNO_TRY(t, toast_of(options_or_args(args), cmd));
          return null_answer(app.notifications().show(t->title, t->body));
        });
  }
  add("notification", "batch", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(list, arg<Json>(args, "batch", "notifications"));
    if (!list->is_array()) return err(invalid_args("notifications", "batch", invalid_type(*list, "a sequence")));
    std::vector<Toast> toasts;
    for (const auto& n : *list) {
      PELNO_TRY(t, toast_of(n, "batch"));
      toasts.push_back(*t);
    }
    for (const auto& t : toasts)
      if (auto r = app.notifications().show(t.title, t.body); !r) return err(r.error());
    return Json();
  });
}

// ---- opener ----

void add_opener_commands(const Registrar& add, const PluginCommandOptions& options) {
  auto check = options.check_open_url;
  add("opener", "open_url", CommandKind::Sync,
      [check](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(url, arg<std::string>(args, "open_url", "url"));
        PELNO_TRY(with, arg<std::optional<std::string>>(args, "open_url", "with"));
        std::string program = with->value_or("");
        if (!check) return err(fmt::format("Not allowed to open url {}{}", *url, program.empty() ? "" : " with " + program));
        if (auto r = check(*url, program); !r) return err(r.error());
        // The page never picks the program that runs: the system's handler opens it.
        if (!program.empty()) return err("opening a URL with a named program is not supported on this host");
        return null_answer(app.opener().open_url(*url));
      });
  add("opener", "reveal_item_in_dir", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        std::vector<std::string> paths;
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
        for (const auto& p : paths) {
          fs::path path(p);
          std::error_code ec;
          if (!path.is_absolute() || !fs::exists(path, ec)) return err(fmt::format("Failed to reveal {}: no such item", p));
        }
        // The folder of each item opens in the file manager.
        for (const auto& p : paths)
          if (auto r = app.opener().open_path(fs::path(p).parent_path().string()); !r) return err(r.error());
        return Json();
      });
}

// ---- process, autostart ----

void add_process_commands(const Registrar& add) {
  add("process", "exit", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(code, arg<std::optional<int64_t>>(args, "exit", "code"));
    int64_t c = code->value_or(0);
    if (c < std::numeric_limits<int32_t>::min() || c > std::numeric_limits<int32_t>::max())
      return err(invalid_args("code", "exit", invalid_value(args["code"], "i32")));
    app.host().exit(static_cast<int>(c));
    return Json();
  });
  add("process", "restart", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
    app.host().restart();
    return Json();
  });
  add("autostart", "enable", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) { return null_answer(app.autostart().enable()); });
  add("autostart", "disable", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json&) { return null_answer(app.autostart().disable()); });
  add("autostart", "is_enabled", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
    PELNO_TRY(on, app.autostart().is_enabled());
    return Json(*on);
  });
}

// ---- dialog ----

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
      PELNO_TRY(ext, read_json<std::string>(e));
      filter.extensions.push_back(*ext);
    }
    out.push_back(std::move(filter));
  }
  return out;
}

Result<Json> dialog_options(const Json& args, std::string_view cmd) {
  PELNO_TRY(options, arg<std::optional<Json>>(args, cmd, "options"));
  Json o = options->value_or(Json::object());
  if (!o.is_object()) return err(invalid_args("options", cmd, invalid_type(o, "a map")));
  return o;
}

void add_dialog_commands(const Registrar& add) {
  // A dialog waits for the user: these run as tasks, off the event loop.
  add("dialog", "open", CommandKind::Task, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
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
    PELNO_TRY(picked, app.dialogs().open(opts));
    if (!picked->has_value()) return Json();
    const auto& paths = **picked;
    if (opts.multiple) return Json(paths);
    return paths.empty() ? Json() : Json(paths.front());
  });
  add("dialog", "save", CommandKind::Task, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(o, dialog_options(args, "save"));
    SaveDialogOptions opts;
    PELNO_TRY(title, arg<std::optional<std::string>>(*o, "save", "title"));
    PELNO_TRY(def, arg<std::optional<std::string>>(*o, "save", "defaultPath"));
    opts.title = title->value_or("");
    opts.default_path = def->value_or("");
    PELNO_TRY(picked, app.dialogs().save(opts));
    return picked->has_value() ? Json(**picked) : Json();
  });
  add("dialog", "message", CommandKind::Task, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(message, arg<std::string>(args, "message", "message"));
    PELNO_TRY(title, arg<std::optional<std::string>>(args, "message", "title"));
    PELNO_TRY(kind, arg<std::optional<std::string>>(args, "message", "kind"));
    return null_answer(app.dialogs().message(title->value_or(""), *message, kind->value_or("info")));
  });
}

// ---- window and webview ----

Result<std::shared_ptr<Window>> window_of(const AppHandle& app, const CallContext& ctx, const Json& args,
                                          std::string_view cmd) {
  PELNO_TRY(label, arg<std::optional<std::string>>(args, cmd, "label"));
  std::string l = label->value_or(ctx.label);
  auto w = app.host().window(l);
  if (!w) return err(fmt::format("window not found: {}", l));
  return w;
}

Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

struct Pair {
  bool physical = false;
  double a = 0;
  double b = 0;
};

// A position or size value in one of the accepted shapes (see the header).
Result<Pair> read_pair(const Json& args, std::string_view cmd, const char* ka, const char* kb) {
  PELNO_TRY(value, arg<Json>(args, cmd, "value"));
  const Json* v = &*value;
  Pair p;
  bool typed = false;
  if (v->is_object() && v->size() == 1 && (v->contains("Physical") || v->contains("Logical"))) {
    p.physical = v->contains("Physical");
    v = &(*v)[p.physical ? "Physical" : "Logical"];
    typed = true;
  } else if (v->is_object() && v->contains("type") && (*v)["type"].is_string()) {
    std::string type = (*v)["type"].get<std::string>();
    if (type != "Physical" && type != "Logical")
      return err(invalid_args("value", cmd, fmt::format("unknown variant `{}`, expected `Physical` or `Logical`", type)));
    p.physical = type == "Physical";
    if (v->contains("data")) v = &(*v)["data"];
    typed = true;
  }
  if (!typed || !v->is_object())
    return err(invalid_args("value", cmd, "expected a Physical or Logical position or size"));
  PELNO_TRY(a, arg<double>(*v, cmd, ka));
  PELNO_TRY(b, arg<double>(*v, cmd, kb));
  if (!std::isfinite(*a) || !std::isfinite(*b) || std::abs(*a) > 1e7 || std::abs(*b) > 1e7)
    return err(invalid_args("value", cmd, "a coordinate out of range"));
  p.a = *a;
  p.b = *b;
  return p;
}

using WindowOp = std::function<Result<Json>(Window& w, const Json& args)>;

void add_window_op(const Registrar& add, std::string_view cmd, WindowOp op) {
  add("window", cmd, CommandKind::Sync,
      [cmd = std::string(cmd), op = std::move(op)](const AppHandle& app, const CallContext& ctx,
                                                   const Json& args) -> Result<Json> {
        PELNO_TRY(w, window_of(app, ctx, args, cmd));
        return op(**w, args);
      });
}

template <class T>
Result<Json> as_json(Result<T> r) {
  if (!r) return err(r.error());
  return Json(*r);
}

void add_window_commands(const Registrar& add) {
  add("window", "get_all_windows", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& w : app.host().windows()) out.push_back(w->label());
    return out;
  });
  add_window_op(add, "scale_factor", [](Window& w, const Json&) { return as_json(w.scale_factor()); });
  add_window_op(add, "outer_position", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(p, w.outer_position());
    return position_json(*p);
  });
  add_window_op(add, "inner_size", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(s, w.inner_size());
    return size_json(*s);
  });
  add_window_op(add, "outer_size", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(s, w.outer_size());
    return size_json(*s);
  });
  add_window_op(add, "is_minimized", [](Window& w, const Json&) { return as_json(w.is_minimized()); });
  add_window_op(add, "is_visible", [](Window& w, const Json&) { return as_json(w.is_visible()); });
  // This host never makes a window full screen or maximized.
  add_window_op(add, "is_fullscreen", [](Window&, const Json&) { return Result<Json>(false); });
  add_window_op(add, "is_maximized", [](Window&, const Json&) { return Result<Json>(false); });
  add_window_op(add, "current_monitor", [](Window& w, const Json&) -> Result<Json> {
    PELNO_TRY(m, w.current_monitor());
    return m->has_value() ? monitor_json(**m) : Json();
  });
  add_window_op(add, "show", [](Window& w, const Json&) { return null_answer(w.show()); });
  add_window_op(add, "hide", [](Window& w, const Json&) { return null_answer(w.hide()); });
  add_window_op(add, "minimize", [](Window& w, const Json&) { return null_answer(w.minimize()); });
  add_window_op(add, "unminimize", [](Window& w, const Json&) { return null_answer(w.unminimize()); });
  add_window_op(add, "set_focus", [](Window& w, const Json&) { return null_answer(w.set_focus()); });
  add_window_op(add, "start_dragging", [](Window& w, const Json&) { return null_answer(w.start_dragging()); });
  add_window_op(add, "set_always_on_top", [](Window& w, const Json& args) -> Result<Json> {
    PELNO_TRY(on, arg<bool>(args, "set_always_on_top", "value"));
    return null_answer(w.set_always_on_top(*on));
  });
  add_window_op(add, "set_skip_taskbar", [](Window& w, const Json& args) -> Result<Json> {
    PELNO_TRY(on, arg<bool>(args, "set_skip_taskbar", "value"));
    return null_answer(w.set_skip_taskbar(*on));
  });
  add_window_op(add, "set_position", [](Window& w, const Json& args) -> Result<Json> {
    PELNO_TRY(p, read_pair(args, "set_position", "x", "y"));
    if (p->physical)
      return null_answer(w.set_position(PhysicalPosition{static_cast<int32_t>(std::lround(p->a)),
                                                          static_cast<int32_t>(std::lround(p->b))}));
    return null_answer(w.set_position(LogicalPosition{p->a, p->b}));
  });
  add_window_op(add, "set_size", [](Window& w, const Json& args) -> Result<Json> {
    PELNO_TRY(s, read_pair(args, "set_size", "width", "height"));
    if (s->a <= 0 || s->b <= 0) return err(invalid_args("value", "set_size", "a size must be positive"));
    double scale = 1.0;
    if (s->physical) {
      auto f = w.scale_factor();
      if (f && *f > 0) scale = *f;
    }
    return null_answer(w.set_size(LogicalSize{s->a / scale, s->b / scale}));
  });
  // Queries the host's windows cannot answer, and phone-only ones.
  add.unsupported("window", {"inner_position", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
                             "is_minimizable", "is_closable", "is_enabled", "title", "primary_monitor",
                             "monitor_from_point", "available_monitors", "cursor_position", "theme",
                             "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"});

  add("webview", "get_all_webviews", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& w : app.host().windows()) out.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
    return out;
  });
  // Each web view fills its window.
  add("webview", "webview_size", CommandKind::Sync,
      [](const AppHandle& app, const CallContext& ctx, const Json& args) -> Result<Json> {
        PELNO_TRY(w, window_of(app, ctx, args, "webview_size"));
        PELNO_TRY(s, (*w)->inner_size());
        return size_json(*s);
      });
  add.unsupported("webview", {"webview_position", "internal_toggle_devtools"});
}

// ---- path ----

std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().generic_string();
  if (s.empty()) return ".";
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<Json> paths_arg(const Json& args, std::string_view cmd) {
  PELNO_TRY(list, arg<Json>(args, cmd, "paths"));
  if (!list->is_array()) return err(invalid_args("paths", cmd, invalid_type(*list, "a sequence")));
  for (const auto& p : *list)
    if (!p.is_string()) return err(invalid_args("paths", cmd, invalid_type(p, "a string")));
  return *list;
}

void add_path_commands(const Registrar& add) {
  add("path", "resolve_directory", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(dir, arg<uint16_t>(args, "resolve_directory", "directory"));
        PELNO_TRY(rel, arg<std::optional<std::string>>(args, "resolve_directory", "path"));
        fs::path base;
        switch (*dir) {
          case 7: base = app.paths().downloads_dir; break;      // Download
          case 12: base = app.paths().temp_dir; break;          // Temp
          case 14: case 15: base = app.paths().app_data_dir; break;  // AppData, AppLocalData
          default: return err("unknown path");
        }
        fs::path r(rel->value_or(""));
        if (r.is_absolute()) return err("cannot resolve an absolute path against a base folder");
        for (const auto& part : r)
          if (part == "..") return err("cannot traverse directory, rewrite the path without the use of `../`");
        return Json(normal_text(base / r));
      });
  add("path", "resolve", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(list, paths_arg(args, "resolve"));
    std::error_code ec;
    fs::path out = fs::current_path(ec);
    for (const auto& p : *list) out /= p.get<std::string>();
    return Json(normal_text(out));
  });
  add("path", "normalize", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(p, arg<std::string>(args, "normalize", "path"));
    return Json(normal_text(*p));
  });
  add("path", "join", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(list, paths_arg(args, "join"));
    fs::path out;
    for (const auto& p : *list) {
      std::string s = p.get<std::string>();
      if (!s.empty()) out = out.empty() ? fs::path(s) : out / fs::path(s).relative_path();
    }
    return Json(normal_text(out));
  });
  add("path", "dirname", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(p, arg<std::string>(args, "dirname", "path"));
    fs::path path = fs::path(*p).lexically_normal();
    if (path.has_filename() == false && path.has_parent_path()) path = path.parent_path();
    if (!path.has_parent_path() || path.parent_path() == path) return err("Couldn't get the parent directory");
    return Json(path.parent_path().generic_string());
  });
  add("path", "extname", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(p, arg<std::string>(args, "extname", "path"));
    std::string ext = fs::path(*p).extension().string();
    if (ext.size() < 2) return err("Couldn't get the extension of the file");
    return Json(ext.substr(1));
  });
  add("path", "basename", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(p, arg<std::string>(args, "basename", "path"));
    PELNO_TRY(ext, arg<std::optional<std::string>>(args, "basename", "ext"));
    fs::path path = fs::path(*p).lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path.parent_path() != path) path = path.parent_path();
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return err("Couldn't get the basename");
    if (ext->has_value() && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
      name.resize(name.size() - (*ext)->size());
    return Json(name);
  });
  add("path", "is_absolute", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(p, arg<std::string>(args, "is_absolute", "path"));
    return Json(fs::path(*p).is_absolute());
  });
}

// ---- image, resources ----

Result<ImageResource> image_of(const AppHandle& app, const Json& args, std::string_view cmd) {
  PELNO_TRY(rid, arg<uint32_t>(args, cmd, "rid"));
  auto& r = app.state<PluginResources>();
  std::lock_guard lk(r.mu);
  auto it = r.table.find(*rid);
  if (it == r.table.end() || !std::holds_alternative<ImageResource>(it->second)) return err(bad_rid(*rid));
  return std::get<ImageResource>(it->second);
}

void add_image_commands(const Registrar& add) {
  add("image", "new", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(width, arg<uint32_t>(args, "new", "width"));
    PELNO_TRY(height, arg<uint32_t>(args, "new", "height"));
    PELNO_TRY(bytes, arg<Json>(args, "new", "rgba"));
    if (*width == 0 || *height == 0 || *width > 16384 || *height > 16384)
      return err(invalid_args("width", "new", "a picture of 1 to 16384 pixels each way"));
    if (!bytes->is_array() || bytes->size() != size_t{*width} * *height * 4)
      return err("the RGBA bytes do not match the width and height");
    ImageResource img{{}, *width, *height};
    img.rgba.reserve(bytes->size());
    for (const auto& b : *bytes) {
      PELNO_TRY(v, read_json<uint8_t>(b));
      img.rgba.push_back(*v);
    }
    auto& r = app.state<PluginResources>();
    std::lock_guard lk(r.mu);
    return Json(r.add(std::move(img)));
  });
  add("image", "rgba", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(img, image_of(app, args, "rgba"));
    return Json(img->rgba);
  });
  add("image", "size", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(img, image_of(app, args, "size"));
    return Json{{"width", img->width}, {"height", img->height}};
  });
  // Decoding picture files is not part of this host.
  add.unsupported("image", {"from_bytes", "from_path"});
  add("resources", "close", CommandKind::Sync, [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(rid, arg<uint32_t>(args, "close", "rid"));
    auto& r = app.state<PluginResources>();
    std::lock_guard lk(r.mu);
    auto it = r.table.find(*rid);
    if (it == r.table.end()) return err(bad_rid(*rid));
    if (auto* s = std::get_if<StoreResource>(&it->second)) r.store_rids.erase(s->name);
    r.table.erase(it);
    return Json();
  });
}

}  // namespace

std::string_view opener_click_script() {
  return R"JS((function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === 'A') { link = path[i]; break; }
    }
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelno;
    if (!handler) return;
    Promise.resolve(handler.postMessage({ cmd: 'plugin:opener|open_url', args: { url: url.href } }))
      .catch(function (err) { console.error(err); });
  });
})();
)JS";
}

CommandTable plugin_command_table(PluginCommandOptions options) {
  CommandTable table;
  Registrar add{table};
  add_event_commands(add);
  add_app_commands(add, options.app);
  add_store_commands(add);
  add_notification_commands(add);
  add_opener_commands(add, options);
  add_process_commands(add);
  add_dialog_commands(add);
  add_window_commands(add);
  add_path_commands(add);
  add_image_commands(add);
  // The native shell owns the tray and there are no page-made menus.
  add.unsupported("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                           "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                           "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                           "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"});
  add.unsupported("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                           "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                           "set_show_menu_on_left_click"});
  return table;
}

}  // namespace fw
