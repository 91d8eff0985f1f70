#pragma once
// File descriptor helpers: an owning handle and a whole write.
#include <unistd.h>

#include <string_view>
#include <utility>

#include "fw/result.hpp"

namespace fw {

// Writes all of `bytes` (interrupted writes retried); the system's error
// text when a write fails or accepts no bytes.
Result<void> write_all_fd(int fd, std::string_view bytes);

// Turns O_NONBLOCK on or off, keeping the other status flags; nothing
// changes when the flags cannot be read.
void set_nonblocking(int fd, bool on);

// A file descriptor owned by one object, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace fw
