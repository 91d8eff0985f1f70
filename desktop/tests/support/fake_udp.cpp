/*
 * Sends and receives UDP datagrams from a socket bound to a 127.x address, with the port chosen by
 * the kernel. request_or_silence builds on send_to and receive to detect a missing answer without
 * waiting out a timeout.
 */
#include "support/fake_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

FakeUdpClient::FakeUdpClient(const std::string& bind_ip) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("udp socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("fake phones live on 127.x only");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

FakeUdpClient::~FakeUdpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool FakeUdpClient::send_to(uint16_t port, std::string_view bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> FakeUdpClient::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[2048];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, not nullopt; one longer than the buffer is cut to
  // 2048 bytes.
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> FakeUdpClient::request_or_silence(uint16_t port, std::string_view bytes) {
  send_to(port, bytes);
  send_to(port, "PELNO-PING");
  auto first = receive();
  if (!first) throw std::runtime_error("the service did not answer the marker");
  // Works only if `bytes` would not itself be answered with this text, and if no older answer is
  // still waiting in the socket.
  if (*first == "PELNO-PONG") return std::nullopt;
  // Taking the marker's answer too keeps it from being read as the next request's.
  auto marker = receive();
  if (!marker || *marker != "PELNO-PONG") throw std::runtime_error("the marker's answer is missing");
  return first;
}

}  // namespace testsupport
