#pragma once
// The paired phones, their store key and the online probe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/json.hpp"

namespace pelno::lan {

struct MobilePeer {
  std::string id;
  std::string file_server;
  std::string ip;
  uint64_t last_seen = 0;
  std::string device_name;
  bool online = false;
  bool operator==(const MobilePeer&) const = default;
};

fw::Json mobile_peer_to_json(const MobilePeer& p);
void register_mobile(const fw::AppHandle& app, const std::string& ip, uint16_t port,
                     const std::optional<std::string>& name);
void on_mobile_seen(const fw::AppHandle& app, const std::string& ip);
std::vector<MobilePeer> list_paired_mobiles(const fw::AppHandle& app);
// Whether a phone with this IP is in the paired-phone registry.
bool is_paired_mobile(const fw::AppHandle& app, const std::string& ip);
void start_discovery_service(const fw::AppHandle& app);

// Reads stored records strictly: an object with the six keys of their types
// (other keys ignored) or an array of the six values in field order; one
// unreadable element makes the whole list unreadable.
fw::Result<MobilePeer> mobile_peer_from_json(const fw::Json& v);
fw::Result<std::vector<MobilePeer>> mobile_peers_from_json(const fw::Json& v);

// "{name}-{suffix}" with white space removed and at most 12 characters of
// the name, or "Device-{suffix}"; the suffix is the last field of the IP
// ("{:02}"), or "00" when that is not a number.
std::string device_name_for(std::string_view ip, const std::optional<std::string>& name);

// The port at the end of a file-service URL; 18767 when it does not read.
uint16_t file_server_port(std::string_view file_server);

// One (ip, port) per paired phone, taken under the registry lock.
std::vector<std::pair<std::string, uint16_t>> collect_probe_targets(const fw::AppHandle& app);

// Whether a TCP connection to ip:port (numeric IPv4 only) opens within
// `timeout`; the connection is closed at once, nothing is sent.
bool probe_file_service(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout);

// Body of the probe thread (generation `gen` of the discovery service).
void online_probe_loop(const fw::AppHandle& app, uint64_t gen);

}  // namespace pelno::lan
