/*
 * Plays the client side of an HTTP connection over loopback with raw sockets. The builders post
 * and message_body make request text, exchange carries it over a short-lived Client, and status_of
 * reads the code from the reply. Client holds one descriptor, which is -1 after any failure to set
 * up, so check connected() before using it.
 */
#include "support/fake_phone.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fw/json.hpp"

namespace fake_phone {

Client::Client(uint16_t port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding before connect fixes the source address the service sees; the port stays 0, so the
    // kernel chooses it.
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send goes round again with the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string Client::read_all(std::chrono::milliseconds timeout) {
  std::string out;
  // One deadline covers the whole reply, so data trickling in does not extend it. On timeout the
  // bytes received so far are returned, just as on a close.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Client::closed_within(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Data that arrives before the close is thrown away, and a reset counts as closed too.
    if (n <= 0) return true;
  }
}

std::string exchange(uint16_t port, std::string_view bytes, bool half_close, std::chrono::milliseconds timeout,
                     const std::string& from) {
  Client c(port, from);
  if (!c.connected()) return "";
  // The result is ignored on purpose of reading on: a service may refuse a request early, and its
  // reply can still be there.
  c.send(bytes);
  if (half_close) c.shutdown_write();
  return c.read_all(timeout);
}

std::string post(std::string_view path, std::string_view body, const HeaderList& headers) {
  std::string out = "POST ";
  out += path;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Counts bytes, not characters, so UTF-8 text gets the right length. It follows the caller's
  // headers, so a Content-Length among those would appear twice.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string message_body(std::string_view pair_code, std::string_view title, std::string_view message) {
  fw::Json j;
  j["title"] = title;
  j["message"] = message;
  j["package"] = "com.example.chat";
  j["pair_code"] = pair_code;
  return j.dump();
}

int status_of(std::string_view reply) {
  // Twelve characters are the nine of the prefix plus three digits; for 403 the loop builds 4, 40,
  // 403, and any non-digit gives 0.
  if (reply.size() < 12 || reply.substr(0, 9) != "HTTP/1.1 ") return 0;
  int code = 0;
  for (char c : reply.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace fake_phone
