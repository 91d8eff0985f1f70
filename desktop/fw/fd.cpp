/*
 * Output and flag switching on raw descriptors, which stay the caller's to close.
 */
#include "fw/fd.hpp"

#include <fcntl.h>

#include <cerrno>

#include "fw/text.hpp"

namespace fw {

Result<void> write_all_fd(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) return err("write accepted no bytes");
    // A short write only moves `off` on: 10 bytes with 4 taken leave 6 for the next round.
    off += static_cast<size_t>(n);
  }
  return {};
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

}  // namespace fw
