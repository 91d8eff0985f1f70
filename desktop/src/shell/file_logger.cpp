#include "shell/file_logger.hpp"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fw/text.hpp"

namespace pelno::shell {
namespace {

// Writes every piece in order. An interrupted write is retried, a partial
// one continues with the rest; any other failure, or a write that takes
// no bytes, drops what is left.
void write_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
}

}  // namespace

std::string_view level_name(fw::log::Level level) {
  switch (level) {
    case fw::log::Level::Error: return "ERROR";
    case fw::log::Level::Warn: return "WARN";
    case fw::log::Level::Info: return "INFO";
    case fw::log::Level::Debug: return "DEBUG";
    case fw::log::Level::Trace: return "TRACE";
  }
  return "INFO";
}

FileLogger::FileLogger(int file_fd, int stderr_fd) : file_fd_(file_fd), stderr_fd_(stderr_fd) {}

FileLogger::~FileLogger() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

bool FileLogger::enabled(fw::log::Level level) const {
  return level == fw::log::Level::Error || level == fw::log::Level::Warn || level == fw::log::Level::Info;
}

void FileLogger::log(fw::log::Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = fmt::format("[{} {}] {}\n", level_name(level), target, message);

  // The echo: outside the lock, trailing white space replaced by one newline.
  if (stderr_fd_ >= 0) {
    std::string_view shown = fw::trim_end(line);
    char newline = '\n';
    iovec echo[2] = {{const_cast<char*>(shown.data()), shown.size()}, {&newline, 1}};
    write_all(stderr_fd_, echo, 2);
  }

  std::lock_guard lk(mu_);
  iovec whole{line.data(), line.size()};
  write_all(file_fd_, &whole, 1);
}

}  // namespace pelno::shell
