#pragma once
// A phone's file service for tests and benchmarks, on 127.0.0.1 only: it
// takes one POST per connection, keeps (or just counts) what arrived and
// answers with a chosen status; it can also stall after the head, reading
// nothing more and never answering, until it is released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace testsupport {

class FakeFileService {
 public:
  struct Request {
    std::string head;  // up to and including "\r\n\r\n"
    std::string body;  // empty when the service only counts
    uint64_t body_bytes = 0;
  };

  FakeFileService();
  ~FakeFileService();
  FakeFileService(const FakeFileService&) = delete;
  FakeFileService& operator=(const FakeFileService&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_reply(int status, std::string body);
  void set_stall(bool stall);
  void set_keep_body(bool keep);  // false: count the bytes, keep none
  void release();                 // ends every stall (without an answer)

  // The next request completed (or stalled after its head) within `timeout`.
  std::optional<Request> wait_request(std::chrono::milliseconds timeout = testsupport::kGenerousWait);
  // Whether a stalled connection holds its head now.
  bool wait_stalled(std::chrono::milliseconds timeout = testsupport::kGenerousWait);

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::string reply_body_ = "ok";
  bool stall_ = false;
  bool released_ = false;
  bool keep_body_ = true;
  int stalled_ = 0;
  std::vector<Request> done_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace testsupport
