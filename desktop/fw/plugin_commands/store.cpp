// The "plugin:store|*" commands: key-value stores the pages load by file name.
#include "fw/plugin_commands/registrar.hpp"

#include <memory>
#include <utility>

#include "fw/log.hpp"

namespace fw::plugin_commands {
namespace {

// Turns the "rid" argument into the live store and a copy of its load options. The mutex covers
// just the table lookup and is released before app.store runs, so fetching a store does not block
// other resource commands. A picture's id is refused like an unknown one.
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
  // With auto-save off, the change stays in memory until a page calls "save".
  if (!res.auto_save) return;
  // The task captures the shared pointer, which keeps the store alive until the write is done,
  // even if its id is closed first.
  app.runtime().spawn([store] {
    if (auto r = store->save(); !r) log::error(kLogTarget, "保存存储 {} 失败: {}", store->name(), r.error());
  });
}

// Replaces the whole content of a store, the keys set aside for their depth
// included: a value the new content does not hold is not written back.
void replace_content(Store& store, const Json& data) {
  // With {"a":1,"b":2} in the store and {"b":3,"c":4} as data, this removes "a", and the last loop
  // then sets "b" to 3 and adds "c". An empty object therefore clears the store.
  for (const auto& key : store.keys())
    if (!data.contains(key)) store.remove(key);
  for (const auto& key : store.kept_keys())
    if (!data.contains(key)) store.remove(key);
  for (auto it = data.begin(); it != data.end(); ++it) store.set(it.key(), it.value());
}

// An option given at the top level or inside "options".
const Json* option(const Json& args, const char* key) {
  // The top level wins when a key is in both places. The pointer refers into args and is valid
  // only as long as they are; nullptr means that the key is in neither place.
  if (!args.is_object()) return nullptr;
  if (args.contains(key)) return &args[key];
  if (args.contains("options") && args["options"].is_object() && args["options"].contains(key))
    return &args["options"][key];
  return nullptr;
}

}  // namespace

void add_store_commands(const Registrar& add) {
  add("store", "load", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(path, arg<std::string>(args, "load", "path"));
        // The path doubles as the store's name and as the key in store_rids, so it must be a bare
        // name without folders.
        if (path->find('\0') != std::string::npos || path->find('/') != std::string::npos)
          return err(invalid_args("path", "load", "a store is named by a plain file name"));
        StoreResource res;
        res.name = *path;
        // Only a literal false turns auto-save off. A number such as 100, or null, leaves it on.
        if (const Json* a = option(args, "autoSave")) res.auto_save = !(a->is_boolean() && !a->get<bool>());
        // Defaults that are not an object are ignored, which leaves the empty object in place.
        if (const Json* d = option(args, "defaults"); d && d->is_object()) res.defaults = *d;
        // The store is fetched before an id is given out, so a store that fails to open leaves no
        // entry in the table.
        PELNO_TRY(store, app.store(*path));
        auto& r = app.state<PluginResources>();
        std::lock_guard lk(r.mu);
        // Loading a name again returns the id it already has, and the options of this second call
        // are dropped. The search and the insert happen under one lock, so two loads at once can't
        // give one store two ids.
        if (auto it = r.store_rids.find(*path); it != r.store_rids.end()) return Json(it->second);
        uint32_t rid = r.add(res);
        // Both maps must change together: "close" relies on this entry to forget the name along
        // with the id.
        r.store_rids[*path] = rid;
        return Json(rid);
      });
  add("store", "get_store", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(path, arg<std::string>(args, "get_store", "path"));
        auto& r = app.state<PluginResources>();
        std::lock_guard lk(r.mu);
        auto it = r.store_rids.find(*path);
        // Answers null for a store that is not loaded, and does not load it.
        return it == r.store_rids.end() ? Json() : Json(it->second);
      });
  add("store", "get", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "get"));
        PELNO_TRY(key, arg<std::string>(args, "get", "key"));
        auto v = s->first->get(*key);
        // The second element tells a stored null from a missing key: [null, true] against [null,
        // false].
        return Json::array({v ? *v : Json(), v.has_value()});
      });
  add("store", "set", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "set"));
        PELNO_TRY(key, arg<std::string>(args, "set", "key"));
        PELNO_TRY(value, arg<Json>(args, "set", "value"));
        s->first->set(*key, *value);
        // Runs after every set, without comparing the new value with the old one.
        changed(app, s->first, s->second);
        return Json();
      });
  add("store", "has", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "has"));
        PELNO_TRY(key, arg<std::string>(args, "has", "key"));
        return Json(s->first->get(*key).has_value());
      });
  add("store", "delete", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "delete"));
        PELNO_TRY(key, arg<std::string>(args, "delete", "key"));
        bool removed = s->first->remove(*key);
        // Deleting a key that is not there changes nothing, so no save is started.
        if (removed) changed(app, s->first, s->second);
        return Json(removed);
      });
  add("store", "clear", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "clear"));
        // Goes through replace_content so that the kept keys are removed as well as the ordinary
        // ones.
        replace_content(*s->first, Json::object());
        changed(app, s->first, s->second);
        return Json();
      });
  add("store", "reset", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "reset"));
        // Uses the defaults from the load that created this id. If none were given they are an
        // empty object, and reset then does the same as clear.
        replace_content(*s->first, s->second.defaults);
        changed(app, s->first, s->second);
        return Json();
      });
  add("store", "keys", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "keys"));
        Json out = Json::array();
        for (const auto& k : s->first->keys()) out.push_back(k);
        return out;
      });
  add("store", "values", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "values"));
        Json out = Json::array();
        // The values are taken from one snapshot instead of key by key, so a change made during
        // the loop can't mix old and new content.
        Json all = s->first->snapshot();
        for (auto it = all.begin(); it != all.end(); ++it) out.push_back(it.value());
        return out;
      });
  add("store", "entries", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "entries"));
        Json out = Json::array();
        Json all = s->first->snapshot();
        // Each entry is a two-element array, so {"a":1,"b":2} is answered as [["a",1],["b",2]].
        for (auto it = all.begin(); it != all.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
        return out;
      });
  add("store", "length", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "length"));
        // Counts the same keys that the "keys" command lists.
        return Json(s->first->keys().size());
      });
  add("store", "reload", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "reload"));
        // The file is read in full before the store is touched, so a failed read leaves the
        // current content as it was.
        PELNO_TRY(content, read_store_file(s->first->file()));
        // This comes before the kept members are set, because replace_content removes kept keys
        // that the new data lacks. No save follows: the content has just come from the file.
        replace_content(*s->first, content->data);
        s->first->set_duplicate_key_objects(std::move(content->duplicates));
        s->first->set_kept_members(std::move(content->kept));
        return Json();
      });
  add("store", "save", CommandKind::Task,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(s, store_of(app, args, "save"));
        // Works whatever the auto-save setting is. The result of the write goes into the answer,
        // whereas a failed background save is only logged.
        return null_answer(s->first->save());
      });
}

}  // namespace fw::plugin_commands
