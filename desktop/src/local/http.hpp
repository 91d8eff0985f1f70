#pragma once
// The receive service's hand-written HTTP/1.1: one request per connection,
// one reply written whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.hpp"

namespace desktop_lib::local {

inline constexpr const char* kLogTarget = "desktop_lib::local";

// One accepted TCP connection; owns the socket and closes it.
class Connection {
 public:
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // One read of at most `cap` bytes into `buf`: the count, 0 when the peer
  // closed its side, -1 on failure (the read time-out included).
  long read_some(char* buf, size_t cap);
  // Writes all bytes (interrupted writes retried); false on failure.
  bool write_all(std::string_view bytes);
  // The peer's IPv4 address in dotted form, "" when it cannot be read.
  std::string peer_ip_text() const;

 private:
  int fd_;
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
std::string read_request_body(Connection& conn, const std::string& prefix, std::optional<uint64_t> declared);

// The fixed replies, byte for byte.
std::string reply_text_ok();
std::string reply_json_string_ok();
std::string reply_empty(int status);  // 400, 403 or 429
std::string reply_json(int status, std::string_view body);  // 200, 403 or 500

// Handles one request on one connection and writes one reply.
void handle_connection(const fw::AppHandle& app, Connection& conn);

// The routes.
void handle_message(const fw::AppHandle& app, Connection& conn, const HttpRequest& req);
void handle_request_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req);
void handle_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req);

}  // namespace desktop_lib::local
