#pragma once
// A phone as the receive service sees it, over loopback only: raw bytes
// out, the whole reply back (read until the service closes).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace fake_phone {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One TCP connection to 127.0.0.1, from `from` (another loopback address,
// so that each fake phone can have an address of its own) when given.
class Client {
 public:
  explicit Client(uint16_t port, const std::string& from = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the connection broke.
  bool send(std::string_view bytes);
  // Closes the sending side (the service sees the end of the request).
  void shutdown_write();
  // Everything the service sends until it closes, or until `timeout`.
  std::string read_all(std::chrono::milliseconds timeout = testsupport::kGenerousWait);
  // True when the service closed the connection within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Connects, sends `bytes` (closing the sending side after them when
// `half_close`), and returns the whole reply.
std::string exchange(uint16_t port, std::string_view bytes, bool half_close = false,
                     std::chrono::milliseconds timeout = testsupport::kGenerousWait, const std::string& from = "");

// "POST {path} HTTP/1.1" with Host, the given headers and a Content-Length.
std::string post(std::string_view path, std::string_view body, const HeaderList& headers = {});

// A notification message as a phone sends it.
std::string message_body(std::string_view pair_code, std::string_view title = "标题",
                         std::string_view message = "正文");

// The status code of a reply ("HTTP/1.1 403 ..." gives 403), 0 when unreadable.
int status_of(std::string_view reply);

}  // namespace fake_phone
