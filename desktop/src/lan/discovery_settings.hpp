#pragma once
// Settings of the discovery service and the online probe, kept per
// application in app.state<DiscoverySettings>(). The program uses the
// defaults; the headless runner and the tests change them before the
// service starts (port 0 binds an ephemeral port, see
// wait_for_discovery_port in lan/discovery.hpp).
#include <chrono>
#include <cstdint>

namespace pelno::lan {

struct DiscoverySettings {
  uint16_t port = 18766;
  // How soon the datagram loop comes round while a flood's count of left
  // out log lines is still to be logged. Otherwise it waits for a datagram
  // or its stop signal without a time limit.
  std::chrono::milliseconds read_timeout{500};
  // The probe: connect time-out per phone and pause between passes (a stop
  // ends the pause at once).
  std::chrono::milliseconds probe_connect_timeout{2000};
  std::chrono::milliseconds probe_pause{20000};
};

}  // namespace pelno::lan
