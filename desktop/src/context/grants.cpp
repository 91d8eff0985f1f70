/*
 * Decides which window may call which framework or plugin command, and which URLs may go to the
 * opener. Authority::build expands the command table into a set of published keys and a map from
 * key to window patterns, and the two checks then only read them. A plugin command passes when the
 * call comes from the program's own origin and an entry of its key matches the window label;
 * otherwise it is refused. A URL passes when an allow pattern matches, no deny pattern does, and
 * it holds no blank or control character.
 */
#include "context/grants.hpp"

#include <fmt/format.h>

#include <cctype>
#include <initializer_list>

#include "fw/plugin_commands.hpp"

namespace pelno::context {
namespace {

// Neither still publishes a command: its key appears in manifest_keys(), but it gets no grant
// entry, so check refuses it.
enum class Who { Both, MainOnly, Neither };

// One row: commands of one namespace that share the same callers. A namespace takes several rows
// when its callers differ, as "window" does. Grants of a command add up over rows, so naming it in
// a Neither row does not take back what another row grants.
struct Namespace {
  std::string_view name;
  Who who;
  std::initializer_list<std::string_view> commands;
};

// Every command the framework's core plugins and the seven registered
// plugins publish, by who may call it. Both windows get the core default
// set; `main` also gets the plugins' default sets and ten window commands.
// The menu and tray commands are the framework's own list (kMenuCommands,
// kTrayCommands), granted to both windows.
const std::initializer_list<Namespace> kCommands = {
    {"app",
     Who::Both,
     {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows", "framework_version"}},
    {"app",
     Who::Neither,
     {"app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
      "fetch_data_store_identifiers", "remove_data_store"}},
    {"event", Who::Both, {"listen", "unlisten", "emit", "emit_to"}},
    {"image", Who::Both, {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"path",
     Who::Both,
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", Who::Both, {"close"}},
    {"webview", Who::Both, {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"webview",
     Who::Neither,
     {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
      "set_webview_focus", "set_webview_zoom", "webview_hide", "webview_show", "print", "reparent",
      "clear_all_browsing_data", "set_webview_background_color", "set_webview_auto_resize"}},
    {"window", Who::Both, {"get_all_windows",    "scale_factor",
                           "inner_position",     "outer_position",
                           "inner_size",         "outer_size",
                           "is_fullscreen",      "is_minimized",
                           "is_maximized",       "is_focused",
                           "is_decorated",       "is_resizable",
                           "is_maximizable",     "is_minimizable",
                           "is_closable",        "is_visible",
                           "is_enabled",         "title",
                           "current_monitor",    "primary_monitor",
                           "monitor_from_point", "available_monitors",
                           "cursor_position",    "theme",
                           "is_always_on_top",   "activity_name",
                           "scene_identifier",   "internal_toggle_maximize"}},
    {"window",
     Who::MainOnly,
     {"show", "hide", "minimize", "unminimize", "set_focus", "set_position", "set_size", "set_always_on_top",
      "set_skip_taskbar", "start_dragging"}},
    {"window",
     Who::Neither,
     {"close",
      "destroy",
      "create",
      "center",
      "set_title",
      "set_ignore_cursor_events",
      "set_decorations",
      "set_resizable",
      "maximize",
      "toggle_maximize",
      "unmaximize",
      "set_maximizable",
      "set_minimizable",
      "set_closable",
      "set_fullscreen",
      "set_simple_fullscreen",
      "set_focusable",
      "set_enabled",
      "set_content_protected",
      "set_min_size",
      "set_max_size",
      "set_size_constraints",
      "set_cursor_grab",
      "set_cursor_visible",
      "set_cursor_icon",
      "set_cursor_position",
      "start_resize_dragging",
      "request_user_attention",
      "set_progress_bar",
      "set_icon",
      "set_visible_on_all_workspaces",
      "set_title_bar_style",
      "set_theme",
      "set_always_on_bottom",
      "set_shadow",
      "set_effects",
      "set_badge_count",
      "set_badge_label",
      "set_overlay_icon",
      "set_background_color"}},
    {"autostart", Who::MainOnly, {"enable", "disable", "is_enabled"}},
    {"dialog", Who::MainOnly, {"message", "open", "save"}},
    {"notification",
     Who::MainOnly,
     {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener", "cancel",
      "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
      "delete_channel", "create_channel", "permission_state"}},
    {"opener", Who::MainOnly, {"open_url", "reveal_item_in_dir"}},
    {"opener", Who::Neither, {"open_path"}},
    {"process", Who::MainOnly, {"exit", "restart"}},
    {"store",
     Who::MainOnly,
     {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
      "reload", "save"}},
    {"updater", Who::MainOnly, {"check", "download", "install", "download_and_install"}},
};

bool origin_is_ours(std::string_view origin) {
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin == kPageOrigin;
}

// The URL as the scope compares it: the scheme in lower case.
std::string scope_form(std::string_view url) {
  std::string out(url);
  size_t colon = out.find(':');
  // Without a colon there is no scheme to fold; such a text matches none of the allow patterns set
  // in build, since each of them holds a colon.
  if (colon == std::string::npos) return out;
  for (size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

// Walks both strings once and, on a mismatch, goes back to the latest '*' instead of recursing.
// `star` is the place of that '*' and `mark` the text position up to which it has swallowed
// characters. For "a*bc" on "abbc", the star first takes nothing, 'c' fails against the second
// 'b', the star then takes one 'b', and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A '*' in the pattern is a wildcard even where the text holds a '*'
    // too ("tel:*" admits "tel:*31#").
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star swallow one more character and try again behind it. Earlier stars need
      // no retry, because their shortest match already leaves the most text for what follows.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the pattern must be too, apart from trailing stars: "tel:*" matches
  // "tel:", but "popup" does not match "pop".
  return p == pattern.size();
}

Authority Authority::build() {
  Authority a;
  // Turns a list of commands into keys of the form "plugin:window|show", the same form that check
  // looks up.
  auto publish = [&a](std::string_view ns, Who who, auto&& commands) {
    for (std::string_view cmd : commands) {
      std::string key = fmt::format("plugin:{}|{}", ns, cmd);
      // Recorded before the Neither test below, so that commands without a grant still count as
      // published.
      a.manifest_keys_.insert(key);
      if (who == Who::Neither) continue;
      auto& entries = a.grants_[key];
      // The labels hold no wildcard, so each pattern matches just that label. "plugin:path|join"
      // ends up with entries for main and popup, "plugin:process|exit" with main alone.
      entries.push_back({"main"});
      if (who == Who::Both) entries.push_back({"popup"});
    }
  };
  for (const auto& ns : kCommands) publish(ns.name, ns.who, ns.commands);
  publish("menu", Who::Both, fw::kMenuCommands);
  publish("tray", Who::Both, fw::kTrayCommands);
  // The patterns are compared with a lower-case scheme, so they must be written in lower case. No
  // deny pattern is set here, which leaves the decision to this list.
  a.opener_allow_ = {"mailto:*", "tel:*", "http://*", "https://*"};
  return a;
}

fw::Result<void> Authority::check(std::string_view label, std::string_view origin, std::string_view key) const {
  // Keys without the prefix pass before label and origin are looked at; this check puts no limit
  // on them.
  if (!key.starts_with("plugin:")) return {};
  // A key that no manifest publishes has no entry either: refused alike.
  if (auto it = grants_.find(key); it != grants_.end() && origin_is_ours(origin)) {
    // One matching entry is enough; the order of the entries does not matter.
    for (const auto& entry : it->second)
      if (glob_match(entry.window_pattern, label)) return {};
  }
  // A foreign origin, a window without a grant and an unknown key give the same message, so the
  // text does not tell which test failed.
  return fw::err(fmt::format("Command {} not allowed by ACL", key));
}

fw::Result<void> Authority::check_open_url(std::string_view url, std::string_view program) const {
  std::string form = scope_form(url);
  bool plain = true;  // control characters and blanks never reach the opener
  for (unsigned char c : form)
    if (c <= 0x20 || c == 0x7F) plain = false;
  // Deny patterns run after the allow patterns, so a URL that matches both is refused.
  bool allowed = false;
  for (const auto& pattern : opener_allow_)
    if (glob_match(pattern, form)) allowed = true;
  for (const auto& pattern : opener_deny_)
    if (glob_match(pattern, form)) allowed = false;
  if (plain && allowed) return {};
  return fw::err(
      fmt::format("Not allowed to open url {}{}", url, program.empty() ? "" : fmt::format(" with {}", program)));
}

}  // namespace pelno::context
