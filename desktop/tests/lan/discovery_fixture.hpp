#pragma once
// Shared set-up of the discovery and paired-phone tests: a test app with a
// known pairing code and ports, the discovery service on an ephemeral port
// with short durations, and a log recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "testkit/test_app.hpp"
#include "fw/log.hpp"
#include "lan/discovery.hpp"
#include "lan/discovery_settings.hpp"
#include "lan/peers.hpp"
#include "support/wait.hpp"

namespace disc_test {

using namespace std::chrono_literals;

class LogRecorder final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level level) const override { return level <= fw::log::Level::Info; }
  void log(fw::log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    if (target == "desktop_lib::local") lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count(std::string_view text) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == text;
    return n;
  }
  size_t count_prefix(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits for a condition that other threads make true (no fixed sleeps).
inline ::testing::AssertionResult eventually(const std::function<bool()>& pred) {
  return testsupport::wait_until(pred);
}

inline constexpr const char* kCode = "246810";
inline constexpr uint16_t kLocalPort = 23456;
inline constexpr uint16_t kFilePort = 34567;

class DiscoveryFixture : public ::testing::Test {
 protected:
  DiscoveryFixture() : logs_guard_(&logs) {}

  void SetUp() override {
    auto& s = h().state<pelno::lan::DiscoverySettings>();
    s.port = 0;
    s.read_timeout = 20ms;
    s.probe_connect_timeout = 1s;
    s.probe_pause = 60s;
    auto cfg = pelno::config::load_config(h());
    cfg.pair_code = kCode;
    cfg.local_port = kLocalPort;
    cfg.file_port = kFilePort;
    ASSERT_TRUE(pelno::config::write_config(h(), cfg).ok());
  }

  void TearDown() override { pelno::lan::stop_discovery_service(h()); }

  fw::AppHandle h() const { return app.handle(); }

  // Starts the service and answers the port it bound.
  uint16_t start() {
    pelno::lan::start_discovery_service(h());
    return pelno::lan::wait_for_discovery_port(h(), testsupport::kGenerousWait);
  }

  LogRecorder logs;
  testkit::TestApp app;

 private:
  fw::log::ScopedLogger logs_guard_;
};

}  // namespace disc_test
