#pragma once
// The native side of the page bridge (docs/bridge.md) that needs no web
// view: our origin, the scripts that deliver events and channel messages to
// a page, the reading of a page's command message, and the paths of a file
// drop. The GTK host uses these; they are tested without a display.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fw/json.hpp"
#include "fw/result.hpp"

namespace fw::bridge {

inline constexpr std::string_view kScheme = "pelno";
inline constexpr std::string_view kOrigin = "pelno://localhost";
// The script message handler the pages post their commands to.
inline constexpr std::string_view kMessageHandler = "pelno";

// True when `uri` is a document of our own origin: "pelno://localhost"
// followed by nothing or by a path, query or fragment. Other hosts of the
// scheme, user info and ports are not ours.
bool is_own_origin(std::string_view uri);

// The URL of a page of the store ("index.html" -> "pelno://localhost/index.html").
std::string page_url(std::string_view page);

// `text` as a JSON string literal of ASCII characters only: quotes,
// backslashes, control characters, U+2028/U+2029 and every other non-ASCII
// character are escaped, and "</" is written "<\/", so the literal can stand
// in any script. Invalid UTF-8 is replaced by U+FFFD.
std::string js_string_literal(std::string_view text);

// The JSON text an event's payload or a channel's message travels as
// (invalid UTF-8 replaced by U+FFFD).
std::string payload_text(const Json& payload);

// The script that hands an event to the page bridge: both the name and the
// payload's JSON text go in as string literals, never spliced as code.
std::string event_script(std::string_view event, const Json& payload);
std::string event_script_of_text(std::string_view event, std::string_view payload_json);
// The same for a message on a channel the page opened.
std::string channel_script(uint64_t channel, const Json& message);
std::string channel_script_of_text(uint64_t channel, std::string_view message_json);

// A page whose bridge pulls its events asks for them with this command: the
// host answers it with the next batch (at once when some are waiting, else
// when the next one comes, or empty after a few seconds without one), so no
// script is made and run for each event. After an empty answer the page
// asks again only when the host rings (runs kRingScript, always the same
// text), so nothing goes either way at rest.
// A batch is the JSON text of an array of deliveries, in order, each
// ["e", event name, payload's JSON text] or ["c", channel id, message's
// JSON text]: the page hands each to its bridge as an evaluated script
// would (window.__PELNO__.event / .channel).
inline constexpr std::string_view kPullCommand = "plugin:event|next";
inline constexpr std::string_view kRingScript = "window.__PELNO_RING__ && window.__PELNO_RING__();";
std::string event_delivery(std::string_view event, std::string_view payload_json);
std::string channel_delivery(uint64_t channel, std::string_view message_json);
// The batch of deliveries made by the two functions above.
std::string delivery_batch(const std::vector<std::string>& deliveries);

// One command call of a page: {cmd: text, args: object}; absent args are {}.
struct Call {
  std::string cmd;
  Json args;
};
// Reads the JSON text of a posted message; the error says what is wrong.
Result<Call> read_call(std::string_view json_text);

// The payload of a native drag event: {paths, position}, and `refused`
// when some paths are not valid UTF-8. Such a path cannot reach the pages
// intact (it would arrive with U+FFFD in it and name no file), so it is
// left out of `paths`; `refused` names each by its file name, made
// readable, for the page to say why it is not sent.
Json drop_payload(const std::vector<std::string>& paths, const Json& position);

// Fails, naming each such file, when a path is not valid UTF-8 (a choice
// of files that cannot reach the pages intact): "文件名不是有效的 UTF-8
// 编码，无法发送: {names}".
Result<void> refuse_non_utf8_paths(const std::vector<std::string>& paths);

// The local paths of a text/uri-list (file: URIs only; comments, blank
// lines and other schemes are skipped).
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace fw::bridge
