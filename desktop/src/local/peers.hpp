/*
 * Declares the record of a phone and the calls around it. The upload route reports a sender's
 * address through on_mobile_seen. The page command get_paired_mobiles converts each listed record
 * to JSON.
 */
#pragma once
// The paired phones, their store key and the online probe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "framework/json.hpp"

namespace desktop_lib::local {

struct MobilePeer {
  std::string id;
  std::string file_server;
  std::string ip;
  uint64_t last_seen = 0;
  std::string device_name;
  bool online = false;
  // Compares last_seen and online too, so two states of one phone differ.
  bool operator==(const MobilePeer&) const = default;
};

fw::Json mobile_peer_to_json(const MobilePeer& p);
void register_mobile(const fw::AppHandle& app, const std::string& ip, uint16_t port,
                     const std::optional<std::string>& name);
void on_mobile_seen(const fw::AppHandle& app, const std::string& ip);
std::vector<MobilePeer> list_paired_mobiles(const fw::AppHandle& app);
void start_discovery_service(const fw::AppHandle& app);

}  // namespace desktop_lib::local
