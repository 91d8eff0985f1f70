/*
 * Prepares an app whose settings are changed before anything runs: SetUp writes durations, ports
 * and the pairing code, but starts no service. A test may still adjust the settings, then calls
 * one of the start methods and talks to the port it returns. Log lines land in a recorder and
 * status events in the app's host, where tests look for what happened. TearDown stops whatever was
 * started.
 */
#pragma once
// A test app with the receive service on an ephemeral loopback port, short
// durations, a known pairing code and a log recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "testkit/test_app.hpp"
#include "fw/log.hpp"
#include "lan/peer_ticker.hpp"
#include "lan/discovery.hpp"
#include "lan/discovery_settings.hpp"
#include "lan/service.hpp"

namespace svc_test {

using namespace std::chrono_literals;

inline constexpr const char* kCode = "135790";

// The service's fixed replies, byte for byte.
inline const std::string kJsonOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\"ok\"";
// Content-Length counts the body's bytes: 2 for this plain ok, 4 for the JSON reply above because
// its quotes count.
inline const std::string kTextOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
inline const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k429 = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct LogLine {
  fw::log::Level level;
  std::string target;
  std::string message;
};

// Services log from their own threads while a test reads, so every access to the lines takes the
// mutex.
class LogLines final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level level) const override { return level <= fw::log::Level::Info; }
  void log(fw::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  // Returns a copy, so the caller can walk it without the lock while more lines arrive.
  std::vector<LogLine> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count_prefix(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start, and the comparison adds 0
    // or 1.
    for (const auto& l : lines_) n += l.message.rfind(prefix, 0) == 0;
    return n;
  }
  bool any_contains(std::string_view text) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : logs_guard_(&logs) {}

  void SetUp() override {
    // A reference, so the values reach the app's own state; a copy would change nothing.
    auto& s = h().state<pelno::lan::ServiceSettings>();
    s.bind_address = "127.0.0.1";
    s.drain = 50ms;
    s.accept_backoff = 50ms;
    s.peer_check_interval = 50ms;
    h().state<pelno::lan::DiscoverySettings>().port = 0;
    h().state<pelno::lan::DiscoverySettings>().read_timeout = 20ms;
    // Loads the configuration and changes three fields, so the others keep their loaded values.
    auto cfg = pelno::config::load_config(h());
    cfg.pair_code = kCode;
    cfg.auto_play = false;
    cfg.local_port = 0;
    ASSERT_TRUE(pelno::config::write_config(h(), cfg).ok());
  }

  void TearDown() override {
    // Runs after every test, so these stops have to cope with a service that was never started.
    pelno::lan::stop_peer_timeout_ticker(h());
    pelno::lan::stop_local_service(h());
    pelno::lan::stop_discovery_service(h());
  }

  fw::AppHandle h() const { return app.handle(); }

  // Starts the receive service and answers its port.
  uint16_t start() {
    pelno::lan::start_local_service(h(), 0);
    return pelno::lan::local_service_port(h());
  }

  // Starts on a free port below the kernel's ephemeral range, which no
  // connecting socket is ever given: a test that frees its port and binds
  // it again cannot lose it to another test's outgoing connections.
  uint16_t start_below_ephemeral_ports() {
    int low = 32768;
    // The first number in the file is the low end of the range. If the file cannot be opened,
    // `low` keeps 32768.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    if (low <= 10001) return start();
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 500; ++tries) {
      // With `low` at 32768 this gives 10000 to 32767.
      const auto port = static_cast<uint16_t>(10000 + rng() % static_cast<unsigned>(low - 10000));
      pelno::lan::start_local_service(h(), port);
      // A port that is already taken shows as a different answer here, and the next try draws
      // another. After 500 tries the result is 0.
      if (pelno::lan::local_service_port(h()) == port) return port;
    }
    return 0;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : app.host().events_named("subscription-status")) out.push_back(e.payload.get<std::string>());
    return out;
  }

  LogLines logs;
  testkit::TestApp app;

 private:
  // Declared last, so it is destroyed first: logging is detached before the app and the recorder
  // go.
  fw::log::ScopedLogger logs_guard_;
};

}  // namespace svc_test
