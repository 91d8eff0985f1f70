#pragma once
// The upload receiver: its route and its own helpers. Its parts are the
// chunked coding (lan/chunked.hpp), the multipart scanner
// (lan/multipart.hpp) and the save place (lan/save_place.hpp).
#include <cstdint>
#include <string>

#include "fw/app.hpp"
#include "lan/http.hpp"

namespace pelno::lan {

// "{} B" below 1024, else KB and MB with one decimal, GB with two.
std::string format_size(uint64_t bytes);

// The route of an upload: receives the file of an accepted offer.
void handle_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req);

}  // namespace pelno::lan
