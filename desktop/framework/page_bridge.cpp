/*
 * Translates between the program and its web page: it builds page addresses, wraps events and
 * channel messages as scripts to run in the page, and parses the commands the page sends back. It
 * also recognizes the page's own origin and turns URI lists into local paths. The functions keep
 * no state between calls.
 */
#include "framework/page_bridge.hpp"

#include <glib.h>

#include "framework/text.hpp"

namespace fw::bridge {

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  // A matching prefix isn't enough: the origin followed by "x" would be a different, longer host,
  // so the next character must end the origin.
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string page_url(std::string_view page) {
  std::string url(kOrigin);
  if (!page.starts_with('/')) url += '/';
  url += page;
  return url;
}

std::string js_string_literal(std::string_view text) {
  // Json's default dump throws on invalid UTF-8, so bad bytes are replaced beforehand.
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  // ensure_ascii escapes U+2028, U+2029 and everything else above 0x7F.
  std::string lit = Json(valid).dump(-1, ' ', true);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size(); ++i) {
    out += lit[i];
    // "</script>" comes out as "<\/script>", which can't close a script element, while JavaScript
    // still reads the same text.
    if (lit[i] == '<' && i + 1 < lit.size() && lit[i + 1] == '/') out += '\\';
  }
  return out;
}

std::string event_script(std::string_view event, const Json& payload) {
  // The payload is encoded twice, as JSON and then as a string literal, so the page receives JSON
  // text to parse. The `&&` makes the script do nothing while the page has no `__PELNO__` object.
  std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "window.__PELNO__ && window.__PELNO__.event(" + js_string_literal(event) + ", " + js_string_literal(json) +
         ");";
}

std::string channel_script(uint64_t channel, const Json& message) {
  std::string json = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "window.__PELNO__ && window.__PELNO__.channel(" + std::to_string(channel) + ", " + js_string_literal(json) +
         ");";
}

Result<Call> read_call(std::string_view json_text) {
  // Parsing without exceptions yields a discarded value for bad input, which becomes an error
  // result.
  Json msg = Json::parse(json_text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return err("invalid command message: expected {cmd, args}");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return err("invalid command message: `cmd` must be a non-empty string");
  Call call{cmd->get<std::string>(), Json::object()};
  auto args = msg.find("args");
  // Missing or null `args` leave the empty object; other values pass through with their type
  // unchecked.
  if (args != msg.end() && !args->is_null()) call.args = *args;
  return call;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    // Gives null for a URI that is not a valid file URI, and g_free accepts null.
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    // Only files of this machine: no host, or "localhost".
    if (path && (!host || std::string_view(host) == "localhost")) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace fw::bridge
