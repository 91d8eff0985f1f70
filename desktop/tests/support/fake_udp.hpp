#pragma once
// A phone's UDP side for tests: a socket bound to a loopback address
// (127.x, so each fake phone can have an address of its own) that sends
// datagrams and reads the answers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/wait.hpp"

namespace testsupport {

class FakeUdpClient {
 public:
  explicit FakeUdpClient(const std::string& bind_ip = "127.0.0.1");
  ~FakeUdpClient();
  FakeUdpClient(const FakeUdpClient&) = delete;
  FakeUdpClient& operator=(const FakeUdpClient&) = delete;

  uint16_t port() const { return port_; }
  // Sends one datagram to 127.0.0.1:`port`.
  bool send_to(uint16_t port, std::string_view bytes);
  // The next datagram received within `timeout`, or nothing.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = kGenerousWait);
  // Sends `bytes`, then a search request as a marker: since the service
  // handles datagrams in order, the first answer is the one to `bytes`
  // when there is one, else the marker's "PELNO-PONG". Returns the answer
  // to `bytes`, or nothing when it was not answered.
  std::optional<std::string> request_or_silence(uint16_t port, std::string_view bytes);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport
