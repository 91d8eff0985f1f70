#pragma once
// Settings of the discovery service and the online probe, kept per
// application in app.state<DiscoverySettings>(). The program uses the
// defaults; the headless runner and the tests change them before the
// service starts (port 0 binds an ephemeral port, see
// wait_for_discovery_port in local/discovery.hpp).
#include <chrono>
#include <cstdint>

namespace desktop_lib::local {

struct DiscoverySettings {
  uint16_t port = 18766;
  // How long one datagram read waits; also bounds how late the loop
  // notices that it should stop.
  std::chrono::milliseconds read_timeout{500};
  // The probe: connect time-out per phone, pause between passes, and the
  // step in which the pause checks whether the service still runs.
  std::chrono::milliseconds probe_connect_timeout{2000};
  std::chrono::milliseconds probe_pause{20000};
  std::chrono::milliseconds probe_step{500};
};

}  // namespace desktop_lib::local
