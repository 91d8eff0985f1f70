#pragma once
// File offers: a phone asks before it uploads; unless files are accepted
// automatically the user answers through `respond_receive_request`.
#include <chrono>
#include <string>

#include "fw/app.hpp"
#include "fw/json.hpp"
#include "fw/result.hpp"
#include "lan/http.hpp"

namespace pelno::lan {

// How long an offer waits for the user (60 s; tests shorten it).
struct OfferSettings {
  std::chrono::milliseconds answer_wait{60000};
};

// The name and size a phone offers, read leniently from the body:
// "未知文件" and 0 for whatever is missing or of another type.
struct FileOffer {
  std::string filename;
  uint64_t size = 0;
};
FileOffer read_file_offer(const std::string& body);

// Hands the user's answer to the waiting offer; "接收请求已过期或不存在"
// when no offer waits under `id`.
fw::Result<void> respond_receive_request(const fw::AppHandle& app, const std::string& id, bool accept);

// Number of offers waiting for an answer.
size_t pending_receive_request_count(const fw::AppHandle& app);

// The route of a file offer.
void handle_request_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req);

}  // namespace pelno::lan
