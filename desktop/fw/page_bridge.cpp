/*
 * Builds the text that carries events and channel messages to a page and reads the command calls
 * that come back. Outgoing JSON is serialized by payload_text, then becomes either a script to
 * evaluate or a small array that delivery_batch joins with others. Incoming text goes through
 * read_call, which yields a Call or an error naming the argument at fault. The path helpers turn
 * dropped URIs into file paths and set apart those that are not UTF-8, which JSON strings cannot
 * carry.
 */
#include "fw/page_bridge.hpp"

#include <glib.h>

#include "fw/commands.hpp"
#include "fw/text.hpp"

namespace fw::bridge {

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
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
  // Repaired first because dump, with its default error handling, throws on invalid UTF-8.
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  // ensure_ascii escapes U+2028, U+2029 and everything else above 0x7F.
  std::string lit = Json(valid).dump(-1, ' ', true);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size(); ++i) {
    out += lit[i];
    // "</script>" comes out as "<\/script>": the same string to JavaScript, but it cannot close an
    // enclosing script element.
    if (lit[i] == '<' && i + 1 < lit.size() && lit[i + 1] == '/') out += '\\';
  }
  return out;
}

std::string payload_text(const Json& payload) { return payload.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The payload travels as a string holding JSON text, not as an object literal. The leading test
// makes the script do nothing in a page where the receiving object is absent.
std::string event_script_of_text(std::string_view event, std::string_view payload_json) {
  return "window.__PELNO__ && window.__PELNO__.event(" + js_string_literal(event) + ", " +
         js_string_literal(payload_json) + ");";
}

std::string event_script(std::string_view event, const Json& payload) {
  return event_script_of_text(event, payload_text(payload));
}

std::string channel_script_of_text(uint64_t channel, std::string_view message_json) {
  return "window.__PELNO__ && window.__PELNO__.channel(" + std::to_string(channel) + ", " +
         js_string_literal(message_json) + ");";
}

std::string channel_script(uint64_t channel, const Json& message) {
  return channel_script_of_text(channel, payload_text(message));
}

// The payload is already JSON text and is escaped again as a string element, so the receiver
// parses twice: the array, then its last element.
std::string event_delivery(std::string_view event, std::string_view payload_json) {
  return payload_text(Json::array({"e", std::string(event), std::string(payload_json)}));
}

std::string channel_delivery(uint64_t channel, std::string_view message_json) {
  return payload_text(Json::array({"c", channel, std::string(message_json)}));
}

std::string delivery_batch(const std::vector<std::string>& deliveries) {
  // Two brackets plus a comma per delivery, at most one byte too many.
  size_t size = 2;
  for (const auto& d : deliveries) size += d.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < deliveries.size(); ++i) {
    if (i) out += ',';
    out += deliveries[i];
  }
  out += ']';
  return out;
}

namespace {

// Reads four hex digits, "00e9" giving 233; -1 when the text ends early or a character is no hex
// digit.
int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every \u escape of a lone surrogate replaced by
// `replacement` (an escape itself); `found` tells whether there was one.
std::string replace_lone_surrogates(std::string_view s, std::string_view replacement, bool& found) {
  std::string out;
  out.reserve(s.size());
  found = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] != 'u') {
      out.append(s.substr(i, 2));
      ++i;
      continue;
    }
    int v = hex4(s, i + 2);
    // A value in this range means four digits were read, so i + 6 is within the text and substr
    // cannot throw.
    if (v >= 0xD800 && v <= 0xDBFF && s.substr(i + 6, 2) == "\\u") {
      int lo = hex4(s, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      out += replacement;
      found = true;
      // Skips just this escape, so one that follows a lone high surrogate is examined in its own
      // right.
      i += 5;
      continue;
    }
    // Ordinary and malformed escapes pass unchanged; the parser judges the latter.
    out.append(s.substr(i, 2));
    ++i;
  }
  return out;
}

Result<Call> call_of(const Json& msg) {
  if (!msg.is_object()) return err("invalid command message: expected {cmd, args}");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return err("invalid command message: `cmd` must be a non-empty string");
  Call call{cmd->get<std::string>(), Json::object()};
  auto args = msg.find("args");
  // Missing or null args leave the empty object; other JSON types are passed on as they are.
  if (args != msg.end() && !args->is_null()) call.args = *args;
  return call;
}

}  // namespace

Result<Call> read_call(std::string_view json_text) {
  Json msg = Json::parse(json_text, nullptr, false);
  if (!msg.is_discarded()) return call_of(msg);
  // A page's string can hold a lone surrogate, which JSON text can carry but
  // no UTF-8 can: the call is well formed, only that argument is unusable.
  // Two readings with different stand-ins show which argument held one.
  bool found = false;
  Json a = Json::parse(replace_lone_surrogates(json_text, "\\uFFFD", found), nullptr, false);
  // With no lone surrogate found, the text was malformed for another reason.
  if (!found || a.is_discarded()) return err("invalid command message: expected {cmd, args}");
  Json b = Json::parse(replace_lone_surrogates(json_text, "\\uFFFC", found), nullptr, false);
  auto call = call_of(a);
  if (!call) return call;
  std::string key = "args";
  if (call->args.is_object() && b.is_object() && b.contains("args") && b["args"].is_object()) {
    for (auto it = call->args.begin(); it != call->args.end(); ++it) {
      auto other = b["args"].find(it.key());
      if (other == b["args"].end() || *other != it.value()) {
        key = it.key();
        break;
      }
    }
  }
  return err(invalid_args(key, call->cmd, "lone surrogate in hex escape"));
}

namespace {
std::string readable_file_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
}
}  // namespace

// One bad path fails the whole list, whereas drop_payload keeps the valid paths and reports the
// others.
Result<void> refuse_non_utf8_paths(const std::vector<std::string>& paths) {
  std::string names;
  for (const auto& p : paths) {
    if (is_valid_utf8(p)) continue;
    if (!names.empty()) names += "、";
    names += readable_file_name(p);
  }
  if (names.empty()) return {};
  return err("文件名不是有效的 UTF-8 编码，无法发送: " + names);
}

Json drop_payload(const std::vector<std::string>& paths, const Json& position) {
  Json kept = Json::array();
  Json refused = Json::array();
  for (const auto& p : paths) {
    if (is_valid_utf8(p)) {
      kept.push_back(p);
      continue;
    }
    refused.push_back(readable_file_name(p));
  }
  Json payload = {{"paths", std::move(kept)}, {"position", position}};
  // The key is present only when something was refused.
  if (!refused.empty()) payload["refused"] = std::move(refused);
  return payload;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    // Null for a URI that is not a file URI. The decoded path is raw bytes and may not be UTF-8,
    // hence the checks above.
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
