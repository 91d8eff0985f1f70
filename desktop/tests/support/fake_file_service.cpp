/*
 * Answers HTTP requests on a loopback port: one thread accepts connections and gives each its own
 * worker, which reads the request, replies or stalls, and queues the request for wait_request. The
 * mutex guards the settings, the request queue, the open sockets and the worker list, while one
 * condition variable signals both queued requests and release. A worker reads the stall and keep
 * settings once the head is in and the reply only after the body, so set them before the client
 * sends.
 */
#include "support/fake_file_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

std::optional<uint64_t> content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Starting the match at the line break keeps it to whole header names. The pattern is 17
  // characters long, and stoull skips the space and stops at the line end, so "Content-Length: 12"
  // gives 12.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(lower.substr(at + 17));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

FakeFileService::FakeFileService() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake file service: cannot listen");
  // The zeroed address asked for port 0, so the kernel picked a free port that has to be read
  // back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeFileService::~FakeFileService() {
  // The order matters: release wakes stalled workers, and joining the acceptor first means no
  // worker is added while the list is being joined.
  stop_ = true;
  release();
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Shutdown wakes a worker blocked in recv but leaves the close to that worker. The lock ends
    // before the joins because a worker needs it to finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

void FakeFileService::set_reply(int status, std::string body) {
  std::lock_guard lk(mu_);
  status_ = status;
  reply_body_ = std::move(body);
}

void FakeFileService::set_stall(bool stall) {
  std::lock_guard lk(mu_);
  stall_ = stall;
}

void FakeFileService::set_keep_body(bool keep) {
  std::lock_guard lk(mu_);
  keep_body_ = keep;
}

void FakeFileService::release() {
  std::lock_guard lk(mu_);
  // Never set back, so a request that stalls after this is queued but does not wait.
  released_ = true;
  cv_.notify_all();
}

std::optional<FakeFileService::Request> FakeFileService::wait_request(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !done_.empty(); })) return std::nullopt;
  Request r = std::move(done_.front());
  done_.erase(done_.begin());
  return r;
}

bool FakeFileService::wait_stalled(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return stalled_ > 0; });
}

void FakeFileService::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the loop takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held over both steps, so the socket is listed before its worker can remove it.
    std::lock_guard lk(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeFileService::serve(int fd) {
  Request req;
  std::vector<char> buf(1 << 16);
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    req.head.append(buf.data(), static_cast<size_t>(n));
    head_end = req.head.find("\r\n\r\n");
  }
  bool keep = true, stall = false;
  {
    std::lock_guard lk(mu_);
    keep = keep_body_;
    stall = stall_;
  }
  if (head_end != std::string::npos) {
    // The read that completed the head may already hold the start of the body.
    std::string rest = req.head.substr(head_end + 4);
    req.head.resize(head_end + 4);
    if (stall) {
      std::unique_lock lk(mu_);
      ++stalled_;
      done_.push_back(req);
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    } else {
      uint64_t want = content_length(req.head).value_or(0);
      req.body_bytes = rest.size();
      if (keep) req.body = std::move(rest);
      while (req.body_bytes < want) {
        ssize_t n =
            ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), want - req.body_bytes)), 0);
        // A body cut short is still answered and queued; body_bytes then shows fewer than the
        // declared length.
        if (n <= 0) break;
        req.body_bytes += static_cast<uint64_t>(n);
        if (keep) req.body.append(buf.data(), static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lk(mu_);
        reply = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) + "\r\n" +
                (status_ / 100 == 3 ? "Location: /moved\r\n" : "") +
                "Content-Length: " + std::to_string(reply_body_.size()) + "\r\nConnection: close\r\n\r\n" + reply_body_;
      }
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Queued after the send, so the reply has already been sent when wait_request returns this
      // request.
      std::lock_guard lk(mu_);
      done_.push_back(std::move(req));
      cv_.notify_all();
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Removal and close share the lock, so the destructor cannot shut down a descriptor number that
  // was closed and reused.
  std::lock_guard lk(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace testsupport
