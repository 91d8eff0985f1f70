// The notification message route: a phone posts one JSON message; it is
// checked (body, lock-out, pairing code), handed to the intake and the
// phone is marked as seen.
#include "lan/message_route.hpp"

#include <fmt/format.h>

#include <array>

#include "config/config.hpp"
#include "fw/commands.hpp"
#include "fw/log.hpp"
#include "fw/strict_json.hpp"
#include "fw/text.hpp"
#include "lan/http.hpp"
#include "lan/last_peer.hpp"
#include "lan/log_target.hpp"
#include "lan/pairing_gate.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"
#include "notify/notify.hpp"

namespace pelno::lan {

namespace {

// The payload's fields by their place, in protocol order (the order of the
// array form).
enum Field : size_t { kTitle, kMessage, kText, kPackage, kApp, kId, kPairCode, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFields = {
    "title", "message", "text", "package", "app", "id", "pair_code",
};
// A phone may number its notifications (Android does): a whole-number id is
// taken as its decimal text rather than refusing every message it sends.
constexpr fw::StrictRecordShape kPayloadShape{"struct LocalPayload", kFields, kId, true};

}  // namespace

fw::Result<LocalPayload> read_local_payload(std::string_view body) {
  PELNO_TRY(fields, fw::read_strict_record(body, kPayloadShape));
  auto& f = *fields;
  return LocalPayload{f[kTitle].value_or(""),   f[kMessage].value_or(""), f[kText].value_or(""),
                      f[kPackage].value_or(""), f[kApp].value_or(""),     std::move(f[kId]),
                      f[kPairCode].value_or("")};
}

IntakeRecord intake_record(const LocalPayload& p) {
  IntakeRecord r;
  r.id = p.id.value_or("");
  r.title = p.title.empty() ? p.app : p.title;
  r.message = p.message.empty() ? p.text : p.message;
  r.package = p.package.empty() ? p.app : p.package;
  return r;
}

void handle_message(const fw::AppHandle& app, Connection& conn, const HttpRequest& req) {
  // The toast task starts after the answer has gone.
  notify::ToastStartLater toast_start_later;
  auto declared = declared_length(req.headers);
  if (declared_body_too_large(declared)) {
    conn.write_all(reply_empty(400));
    return;
  }
  std::string body = read_request_body(conn, req.body_prefix, declared);
  if (!fw::is_valid_utf8(body)) {
    conn.write_all(reply_empty(400));
    return;
  }
  auto payload = read_local_payload(body);
  if (!payload) {
    peer_log(app, PeerLine::MalformedRequest, fw::log::Level::Error, "本地消息解析失败: {}", payload.error());
    conn.write_all(reply_empty(400));
    return;
  }
  auto cfg = config::load_config(app);
  std::string ip = conn.peer_ip_text();

  const auto admission = admit_pair_code(app, GateRoute::Message, ip, payload->pair_code, cfg.pair_code);
  if (admission != Admission::Accepted) {
    conn.write_all(reply_empty(admission == Admission::Refused ? 403 : 429));
    return;
  }
  // Closed meanwhile to make room: taking the message in now would leave
  // it unanswered, and the phone's resend would make a second copy.
  if (!conn.trust()) return;

  auto rec = intake_record(*payload);
  notify::handle_incoming_message(app, rec.id, rec.title, rec.message, rec.package, 0);

  if (!ip.empty()) {
    app.emit("peer-connected", fw::Json(ip));
    touch_last_peer(app, ip);
    on_mobile_seen(app, ip);
  }
  conn.write_all(reply_json_string_ok());
}

}  // namespace pelno::lan
