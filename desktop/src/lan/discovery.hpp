#pragma once
// UDP discovery: phones search for the desktop ("PELNO-PING") and pair with
// it ("PELNO-DISCOVER|code|port|name"); the answer to a pairing request with
// the right code is the connection string. Also the desktop's own LAN
// address and the life cycle shared by the discovery and probe threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fw/app.hpp"

namespace pelno::lan {

// The port of a phone's file service when it names none.
inline constexpr uint16_t kDefaultPhoneFilePort = 18767;
// Datagrams are read into a buffer of this size; longer ones are dropped.
inline constexpr size_t kDatagramCapacity = 256;

inline constexpr std::string_view kPingMagic = "PELNO-PING";
inline constexpr std::string_view kPongAnswer = "PELNO-PONG";
inline constexpr std::string_view kDiscoverMagic = "PELNO-DISCOVER";

// What a pairing request asks for, read from the bytes after the magic.
struct DiscoverRequest {
  std::string code;
  uint16_t port = kDefaultPhoneFilePort;
  std::optional<std::string> name;
  bool operator==(const DiscoverRequest&) const = default;
};
DiscoverRequest parse_discover_request(std::string_view after_magic);

// "PELNO|local|http://{ip}:{local_port}|{pair_code}|{file_port}".
std::string connection_string(const std::string& local_ip, uint16_t local_port, const std::string& pair_code,
                              uint16_t file_port);

// This computer's IPv4 address on the route towards the Internet (a UDP
// connect, which sends nothing); "127.0.0.1" when it cannot be found.
std::string get_local_ip();

// The address a phone reaches the receive service at: the one its socket
// is bound to (ServiceSettings::bind_address), unless that is every
// interface ("0.0.0.0"); then get_local_ip().
std::string service_address(const fw::AppHandle& app);

// The life cycle of the discovery service: `running` is the service's
// flag; each start opens a new generation, and a thread goes on only while
// the flag is set and its generation is the current one.
struct DiscoveryState {
  std::atomic<bool> running{false};
  std::atomic<uint64_t> generation{0};

  std::mutex mu;
  std::condition_variable cv;
  unsigned live_threads = 0;  // guarded by mu
  uint16_t bound_port = 0;    // guarded by mu; 0 until bound
  bool bind_failed = false;   // guarded by mu
  // The stop signals of the discovery loops that run (each loop waits on
  // its own eventfd beside its socket, so a stop ends its wait at once).
  std::set<int> wake_fds;  // guarded by mu

  bool active(uint64_t gen) const { return running.load() && generation.load() == gen; }
};
DiscoveryState& discovery_state(const fw::AppHandle& app);

// Starts a detached service thread counted in the state; `body` runs with
// its own clone of the handle and no exception leaves it. False when the
// thread could not be created.
bool spawn_service_thread(const fw::AppHandle& app, const char* what, std::function<void(const fw::AppHandle&)> body);

// Body of the discovery thread (generation `gen` of the service).
void discovery_loop(const fw::AppHandle& app, uint16_t file_port, uint64_t gen);

// For the headless runner and the tests: the port the discovery socket was
// bound to, waiting up to `timeout` for the bind; 0 when it failed or did
// not happen in time.
uint16_t wait_for_discovery_port(const fw::AppHandle& app, std::chrono::milliseconds timeout);
// For the tests: clears the running flag and waits until the discovery
// and probe threads have ended.
void stop_discovery_service(const fw::AppHandle& app);

}  // namespace pelno::lan
