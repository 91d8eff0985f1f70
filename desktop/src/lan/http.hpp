#pragma once
// The receive service's hand-written HTTP/1.1: one request per connection,
// one reply written whole.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fw/app.hpp"

namespace pelno::lan {

// How long a connection's reads may wait. Until its pairing code has been
// accepted a connection is a stranger's: every read counts against one
// deadline for the whole request, and the drain of a refused request has a
// short bound of its own in time and bytes. Once accepted, only the wait
// of each read is left, however long the file.
struct ConnectionLimits {
  static constexpr auto kNone = std::chrono::milliseconds::max();
  std::chrono::milliseconds per_read = kNone;  // each read
  std::chrono::milliseconds request = kNone;   // all reads before the code is accepted
  std::chrono::milliseconds refusal_drain{5000};
  uint64_t refusal_drain_bytes = 16ull << 20;
};

// One accepted TCP connection; owns the socket and closes it.
class Connection {
 public:
  explicit Connection(int fd, ConnectionLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // One read of at most `cap` bytes into `buf`: the count, 0 when the peer
  // closed its side, -1 on failure (the read's wait or the request's
  // deadline passed, the drain's bytes spent, an error).
  long read_some(char* buf, size_t cap);
  // Writes all bytes (interrupted writes retried); false on failure.
  bool write_all(std::string_view bytes);
  // The peer's IPv4 address in dotted form, "" when it cannot be read.
  std::string peer_ip_text() const;
  // The peer's address as accept gave it: peer_ip_text answers it without
  // asking the system again.
  void set_peer_ip(std::string ip) { peer_ip_ = std::move(ip); }
  // Waits up to `limit` for bytes (or the peer's close) to read.
  bool wait_readable(std::chrono::milliseconds limit);
  // Shuts the sending side: the peer sees the end of the reply at once.
  // Only the first call shuts it.
  void end_reply();
  // Ends the exchange gracefully: ends the reply (end_reply), then reads
  // and drops what the peer still sends for at most `drain` (and at most
  // 1 MiB), so that unread request bytes do not turn the close into a reset
  // that could destroy the reply.
  void finish(std::chrono::milliseconds drain);

  // The pairing code was accepted: the request deadline no longer applies
  // and `on_trusted` (the service's, see set_on_trusted) is told. False
  // when the service has already closed the connection to make room (the
  // request must then not be taken in: it could not be answered).
  bool trust();
  bool trusted() const { return trusted_; }
  void set_on_trusted(std::function<bool()> f) { on_trusted_ = std::move(f); }
  // Told once, at the first byte read.
  void set_on_received(std::function<void()> f) { on_received_ = std::move(f); }
  // Told true when a read starts to wait for the peer's bytes (none are at
  // hand), false when that wait ends.
  void set_on_wait(std::function<void(bool)> f) { on_wait_ = std::move(f); }
  // The request was refused: what is still read of it (to let the peer
  // finish sending before it reads the reply) ends after the limits'
  // refusal drain, or at the request deadline if that comes first.
  void bound_refusal_drain();

 private:
  int fd_;
  std::string peer_ip_;  // "" when not given: asked of the system
  ConnectionLimits limits_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  uint64_t allowance_ = UINT64_MAX;  // bytes that may still be read
  bool trusted_ = false;
  bool reply_ended_ = false;
  std::function<bool()> on_trusted_;
  std::function<void()> on_received_;
  std::function<void(bool)> on_wait_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;
  Headers headers;
  std::string body_prefix;
};

std::optional<std::string> get_header(const Headers& headers, std::string_view name);
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);
Headers parse_headers(const std::vector<std::string>& lines);
// The declared "content-length", or nothing when absent or unusable.
std::optional<uint64_t> declared_length(const Headers& headers);
// Reads the body by its declared length (or until the peer closes), giving
// up with what it holds once a read fails (the request deadline included).
std::string read_request_body(Connection& conn, const std::string& prefix, std::optional<uint64_t> declared);

// Routes that take a small JSON body (messages, file offers) refuse a
// declared length above this with the empty 400 before reading anything.
inline constexpr uint64_t kMaxDeclaredBody = 1000000;
inline bool declared_body_too_large(std::optional<uint64_t> declared) {
  return declared && *declared > kMaxDeclaredBody;
}

// The head of a request as it was read: the text before "\r\n\r\n"
// (decoded leniently) and the bytes that came after it.
struct RawHead {
  std::string head;
  std::string body_prefix;
};
// Reads until "\r\n\r\n" in 8192-byte reads; nothing when the terminator
// did not come before the peer closed, a read failed or timed out (its
// wait or the request deadline), or more than 65,536 bytes were held.
std::optional<RawHead> read_head(Connection& conn);
// Parses the head into method, path and headers; nothing for an empty head
// or a request line without a token.
std::optional<HttpRequest> parse_head(const RawHead& raw);

// The fixed replies, byte for byte.
std::string reply_text_ok();
std::string reply_json_string_ok();
std::string reply_empty(int status);                        // 400, 403 or 429
std::string reply_json(int status, std::string_view body);  // 200, 403 or 500

// Handles one request on one connection and writes one reply; the routes
// are handle_message (lan/message_route.hpp), handle_request_upload
// (lan/offers.hpp) and handle_upload (lan/upload.hpp).
void handle_connection(const fw::AppHandle& app, Connection& conn);

}  // namespace pelno::lan
