// Placeholder: replaced by the real implementation.
#include "local/peers.hpp"
namespace desktop_lib::local {
void register_mobile(const fw::AppHandle&, const std::string&, uint16_t, const std::optional<std::string>&) {}
void on_mobile_seen(const fw::AppHandle&, const std::string&) {}
// With an empty list here, get_paired_mobiles answers an empty JSON array and does not reach
// mobile_peer_to_json.
std::vector<MobilePeer> list_paired_mobiles(const fw::AppHandle&) { return {}; }
void start_discovery_service(const fw::AppHandle&) {}
fw::Json mobile_peer_to_json(const MobilePeer&) { return fw::Json::object(); }
}
