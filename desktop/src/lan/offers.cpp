// The file-offer route and the table of offers waiting for the user.
#include "lan/offers.hpp"

#include <mutex>
#include <unordered_map>

#include "config/config.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/text.hpp"
#include "lan/http.hpp"
#include "lan/log_target.hpp"
#include "lan/pairing_gate.hpp"

namespace pelno::lan {
namespace {

// An offer is read, passed through the pairing gate and, unless files are accepted automatically,
// parked in this table as a one-shot sender while handle_request_upload blocks on the matching
// receiver. The user's answer comes in through respond_receive_request, which takes the sender out
// by id and sends into it, waking the blocked request. The mutex guards the table only and is not
// held during the wait, so an answer can get in while offers are waiting.
struct PendingReceiveRequests {
  std::mutex mu;
  std::unordered_map<std::string, fw::OneShotSender<bool>> senders;
};

constexpr const char* kAutoAccepted = R"({"ok":true,"auto":true})";
constexpr const char* kAccepted = R"({"ok":true})";
constexpr const char* kRejected = R"({"ok":false,"error":"rejected"})";

}  // namespace

FileOffer read_file_offer(const std::string& body) {
  // The defaults are replaced field by field, so one bad field does not cost the other:
  // {"filename":7,"size":5} gives the default name with size 5. A body that is not JSON parses to
  // a discarded value instead of throwing, fails the object test and leaves both defaults.
  FileOffer offer{"未知文件", 0};
  fw::Json v = fw::Json::parse(fw::utf8_lossy(body), nullptr, false);
  if (!v.is_object()) return offer;
  if (auto it = v.find("filename"); it != v.end() && it->is_string()) offer.filename = it->get<std::string>();
  if (auto it = v.find("size"); it != v.end()) {
    if (auto n = fw::json_unsigned(*it)) offer.size = *n;
  }
  return offer;
}

void handle_request_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req) {
  auto declared = declared_length(req.headers);
  // Decided on the declared length alone, before any more of the body is read.
  if (declared_body_too_large(declared)) {
    conn.write_all(reply_empty(400));
    return;
  }
  const std::string body = read_request_body(conn, req.body_prefix, declared);
  const auto cfg = config::load_config(app);
  const std::string code = get_header(req.headers, "x-pair-code").value_or("");
  const std::string ip = conn.peer_ip_text();

  const auto admission = admit_pair_code(app, GateRoute::Offer, ip, code, cfg.pair_code);
  if (admission != Admission::Accepted) {
    conn.write_all(reply_empty(admission == Admission::Refused ? 403 : 429));
    return;
  }
  if (!conn.trust()) return;  // closed meanwhile to make room

  const FileOffer offer = read_file_offer(body);

  if (cfg.auto_accept_files) {
    fw::log::info(kLogTarget, "自动接受（auto_accept_files=true）: {} ({} bytes) 来自 {}", fw::log_safe(offer.filename),
                  offer.size, ip);
    conn.write_all(reply_json(200, kAutoAccepted));
    return;
  }

  const std::string id = fw::make_id("recv", app.clock(), app.random());
  auto [tx, rx] = fw::oneshot<bool>();
  auto& table = app.state<PendingReceiveRequests>();
  {
    std::lock_guard lk(table.mu);
    table.senders[id] = std::move(tx);  // a held entry of the same id is dropped
  }
  fw::Json payload = fw::Json::object();
  payload["id"] = id;
  payload["filename"] = offer.filename;
  payload["size"] = offer.size;
  payload["source_ip"] = ip;
  // Sent only after the sender is in the table: an answer that came back at once would otherwise
  // find no entry and be reported as expired.
  app.emit("file-receive-request", payload);

  bool accepted = false;
  const auto wait = app.state<OfferSettings>().answer_wait;
  auto status = rx.wait_for(wait, &accepted);
  {
    // After a timeout the entry is still here and would go on counting as pending; after an answer
    // respond_receive_request has already removed it and this does nothing.
    std::lock_guard lk(table.mu);
    table.senders.erase(id);
  }
  // Only a received true lets the phone upload. A timeout gets the same 403 as a refusal by the
  // user.
  if (status == fw::RecvStatus::Value && accepted) {
    conn.write_all(reply_json(200, kAccepted));
  } else {
    conn.write_all(reply_json(403, kRejected));
  }
}

fw::Result<void> respond_receive_request(const fw::AppHandle& app, const std::string& id, bool accept) {
  fw::OneShotSender<bool> tx;
  {
    auto& table = app.state<PendingReceiveRequests>();
    std::lock_guard lk(table.mu);
    auto it = table.senders.find(id);
    if (it == table.senders.end()) return fw::err("接收请求已过期或不存在");
    // Moving the sender out and erasing the entry under one lock means an id can be answered once;
    // a second answer gets the error above. The send itself happens after the lock is released.
    tx = std::move(it->second);
    table.senders.erase(it);
  }
  (void)tx.send(accept);  // the offer may have stopped waiting meanwhile
  return {};
}

size_t pending_receive_request_count(const fw::AppHandle& app) {
  auto& table = app.state<PendingReceiveRequests>();
  std::lock_guard lk(table.mu);
  return table.senders.size();
}

}  // namespace pelno::lan
