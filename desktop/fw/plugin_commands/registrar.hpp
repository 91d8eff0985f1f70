/*
 * Gives the command files a common way to register handlers and a common table for what pages hold
 * by number. A registration function receives a Registrar, which builds the full command name and
 * puts the handler into the CommandTable. Handlers later fetch the one PluginResources from the
 * app state and look ids up in it. Stores and pictures share one id sequence, so a handler must
 * check which kind an id refers to. The table is guarded by a mutex that the handlers lock
 * themselves.
 */
#pragma once
// What the plugin command files share: the resource table (loaded stores
// and pictures, by id), the registrar that files a command under
// "plugin:<namespace>|<command>", and each namespace's registration.
// Private to fw/plugin_commands*.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "fw/plugin_commands.hpp"

namespace fw::plugin_commands {

// What a page chose when it loaded a store. The contents are not here: handlers get the Store
// itself from the app by this name.
struct StoreResource {
  std::string name;
  bool auto_save = true;
  Json defaults = Json::object();
};

// The image "new" command keeps rgba at exactly width * height * 4 bytes.
struct ImageResource {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PluginResources {
  // Must be held for next_rid, table and store_rids. next_listener is atomic and needs no lock.
  std::mutex mu;
  uint32_t next_rid = 1;
  std::map<uint32_t, std::variant<StoreResource, ImageResource>> table;
  std::map<std::string, uint32_t> store_rids;  // store name -> its id while loaded
  std::atomic<uint64_t> next_listener{1};

  // Takes no lock, so the caller must hold mu. Ids count upward and a closed one is not filled in
  // again: after 1 and 2, closing 2 still makes the next id 3.
  uint32_t add(std::variant<StoreResource, ImageResource> r) {
    uint32_t rid = next_rid++;
    table.emplace(rid, std::move(r));
    return rid;
  }
};

inline std::string bad_rid(uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

inline std::string unsupported_text(std::string_view key) {
  return fmt::format("{} is not supported on this host", key);
}

using Fn = ContextCommandFn;

struct Registrar {
  // A reference, so the table must outlive the registrar.
  CommandTable& table;
  void operator()(std::string_view ns, std::string_view cmd, CommandKind kind, Fn fn) const {
    table.add_with_context(fmt::format("plugin:{}|{}", ns, cmd), kind, std::move(fn));
  }
  void unsupported(std::string_view ns, std::initializer_list<std::string_view> cmds) const {
    unsupported(ns, std::span<const std::string_view>(cmds.begin(), cmds.size()));
  }
  void unsupported(std::string_view ns, std::span<const std::string_view> cmds) const {
    for (auto cmd : cmds) {
      std::string key = fmt::format("plugin:{}|{}", ns, cmd);
      // The handler keeps its own copy of the key, because both the loop variable and the caller's
      // list are gone when it runs. The command is thus known but always answers with an error
      // that names it.
      table.add_with_context(key, CommandKind::Sync, [key](const AppHandle&, const CallContext&, const Json&) {
        return Result<Json>(err(unsupported_text(key)));
      });
    }
  }
};

void add_event_commands(const Registrar& add);
void add_app_commands(const Registrar& add, const AppInfo& info);
void add_store_commands(const Registrar& add);
void add_notification_commands(const Registrar& add);
void add_opener_commands(const Registrar& add, const PluginCommandOptions& options);
void add_process_commands(const Registrar& add);
void add_dialog_commands(const Registrar& add);
void add_window_commands(const Registrar& add);
void add_path_commands(const Registrar& add);
void add_image_commands(const Registrar& add);

}  // namespace fw::plugin_commands
