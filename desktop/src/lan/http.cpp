/*
 * Serves a single HTTP/1.1 request on an accepted socket; the replies built here announce
 * `Connection: close`. handle_connection takes the head with read_head, parses it with parse_head
 * and passes the request, by method and path, to the upload, offer or message handler. Reading a
 * head usually takes some body bytes too, so these travel on as body_prefix and read_request_body
 * starts from them. Request bytes are read through Connection::read_some, which applies the
 * deadline and byte allowance until trust() lifts both. Only finish() reads the socket directly,
 * to discard what is left.
 */
#include "lan/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "fw/log.hpp"
#include "fw/text.hpp"
#include "fw/thread_guard.hpp"
#include "lan/log_target.hpp"
#include "lan/message_route.hpp"
#include "lan/offers.hpp"
#include "lan/peer_log.hpp"
#include "lan/upload.hpp"

namespace pelno::lan {

namespace {

constexpr size_t kReadChunk = 8192;
// Checked after a whole chunk was added and searched, so a head may reach 65536 + 8192 = 73728
// bytes, and one whose end lies in that last chunk is still accepted.
constexpr size_t kHeadLimit = 65536;
// Also checked between chunks: a body without a declared length can end up to 8192 bytes above
// this.
constexpr size_t kUndeclaredBodyLimit = 999999;
constexpr size_t kDrainLimit = 1 << 20;

// poll() takes a negative time as "wait forever", so a limit already past becomes 0; the upper
// clamp of one day keeps the cast within int.
int poll_millis(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  if (d.count() > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(d.count());
}

// The tokens of `s` between runs of Unicode white space.
std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    // next_code_point moves `i` past the character, so its first byte is kept here: a token must
    // end before a multi-byte space, not inside it.
    size_t at = i;
    char32_t c = fw::next_code_point(s, i);
    if (fw::is_unicode_whitespace(c)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string status_line(int status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n";
    case 403: return "HTTP/1.1 403 Forbidden\r\n";
    case 429: return "HTTP/1.1 429 Too Many Requests\r\n";
    default: return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

}  // namespace

// ---- the connection ----

Connection::Connection(int fd, ConnectionLimits limits) : fd_(fd), limits_(limits) {
  // Fixed once for the connection, so a peer that sends a byte now and then does not extend it;
  // limits_.per_read bounds each single wait instead.
  if (limits_.request != ConnectionLimits::kNone) deadline_ = std::chrono::steady_clock::now() + limits_.request;
}

// The connection owns the socket from construction on; whoever passed the fd in must not close it
// as well.
Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives the bytes read, 0 when the peer has ended its side, and -1 on an error, a time-out or a
// used-up allowance. The readers below treat 0 and -1 alike, as the end of input.
long Connection::read_some(char* buf, size_t cap) {
  if (allowance_ == 0) return -1;
  // Keeps a read within the allowance, so the subtraction further down cannot wrap around.
  if (cap > allowance_) cap = static_cast<size_t>(allowance_);
  auto wait = limits_.per_read;
  if (deadline_ != std::chrono::steady_clock::time_point::max()) {
    // Rounded up, so that 0.3 ms left still counts as 1 ms and not as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    wait = std::min(wait, left);
  }
  // What is at hand is taken without waiting; only when nothing is does
  // the read wait (within its limits).
  int flags = wait != ConnectionLimits::kNone ? MSG_DONTWAIT : 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing to read: from here on the peer keeps this connection waiting.
      if (on_wait_) on_wait_(true);
      const bool readable = wait_readable(wait);
      // Reported before the time-out is acted on, so a wait that fails is also closed with
      // `false`.
      if (on_wait_) on_wait_(false);
      if (!readable) return -1;
      flags = 0;
      continue;
    }
    if (n < 0) return -1;
    // UINT64_MAX stands for "no limit" and must stay exactly that, so it is not counted down.
    if (allowance_ != UINT64_MAX) allowance_ -= static_cast<uint64_t>(n);
    if (n > 0 && on_received_) {
      on_received_();
      on_received_ = nullptr;
    }
    return static_cast<long>(n);
  }
}

// Lifts the request deadline and the byte allowance; the per-read limit stays. When on_trusted_
// refuses, nothing changes and a later call asks it again; after a success it is not asked any
// more.
bool Connection::trust() {
  if (trusted_) return true;
  if (on_trusted_ && !on_trusted_()) return false;
  trusted_ = true;
  deadline_ = std::chrono::steady_clock::time_point::max();
  allowance_ = UINT64_MAX;
  return true;
}

// Only ever tightens the limits: with 1 s left of the request and a drain time of 2 s, the 1 s
// stands. On a trusted connection, which has neither limit, it sets both anew.
void Connection::bound_refusal_drain() {
  auto end = std::chrono::steady_clock::now() + limits_.refusal_drain;
  if (end < deadline_) deadline_ = end;
  allowance_ = std::min(allowance_, limits_.refusal_drain_bytes);
}

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into an error instead of a SIGPIPE that would end the process. After `false`, part of the reply
// may already be out.
bool Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Connection::peer_ip_text() const {
  if (!peer_ip_.empty()) return peer_ip_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return "";
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return "";
    return buf;
  }
  return "";
}

// The end time is fixed up front, so a signal that interrupts poll() does not restart the full
// limit. A hang-up or socket error also counts as readable; the recv() that follows reports it.
bool Connection::wait_readable(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = ::poll(&p, 1, poll_millis(left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void Connection::end_reply() {
  // Later calls do nothing. Only the sending side is closed: the peer sees the end of the reply
  // while its remaining bytes can still be read.
  if (std::exchange(reply_ended_, true)) return;
  ::shutdown(fd_, SHUT_WR);
}

// Closing a TCP socket with unread input can reset the connection and cost the peer the reply. So
// the input is read and dropped until the peer closes, `drain` has passed or about 1 MiB is gone.
void Connection::finish(std::chrono::milliseconds drain) {
  end_reply();
  auto deadline = std::chrono::steady_clock::now() + drain;
  size_t dropped = 0;
  char buf[kReadChunk];
  while (dropped < kDrainLimit) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(left)) break;
    // Should poll() have reported data that is not there, this fails and ends the drain instead of
    // blocking past its deadline.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

// ---- head and headers ----

namespace {

bool is_ascii(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether two ASCII texts are equal without regard to case.
bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

// Whether `name` lower-cased (full Unicode lower-casing) is `lowered`. An
// ASCII name beside an ASCII `lowered` is compared as it is: its
// lower-cased form is its ASCII lower-cased form.
bool lowers_to(std::string_view name, const std::string& lowered, bool lowered_ascii) {
  // Both sides must be ASCII for the shortcut, since a non-ASCII name can lower-case to an ASCII
  // one: the Kelvin sign U+212A becomes "k".
  if (lowered_ascii && is_ascii(name)) return ascii_equal_nocase(name, lowered);
  return fw::unicode_lower(name) == lowered;
}

}  // namespace

// `name` may be in any case. Of a header given twice, the first value wins.
std::optional<std::string> get_header(const Headers& headers, std::string_view name) {
  const bool ascii = is_ascii(name);
  const std::string want = ascii ? fw::ascii_lower(name) : fw::unicode_lower(name);
  for (const auto& [k, v] : headers)
    if (lowers_to(k, want, ascii)) return v;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  // Only the first colon separates: "Host: a:80" gives "Host" and "a:80".
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(fw::trim(line.substr(0, colon))), std::string(fw::trim(line.substr(colon + 1)))};
}

// A line without a colon is skipped and does not fail the request; order and repeated names are
// kept.
Headers parse_headers(const std::vector<std::string>& lines) {
  Headers out;
  for (const auto& l : lines)
    if (auto kv = parse_header_line(l)) out.push_back(std::move(*kv));
  return out;
}

// A missing header and an unreadable number give the same empty result, and read_request_body then
// reads as for an undeclared length.
std::optional<uint64_t> declared_length(const Headers& headers) {
  auto v = get_header(headers, "content-length");
  if (!v) return std::nullopt;
  return fw::parse_unsigned(fw::trim(*v));
}

std::optional<RawHead> read_head(Connection& conn) {
  std::string held;
  char buf[kReadChunk];
  auto split = [&](size_t pos) {
    // The 4 skips the blank line's "\r\n\r\n". Only the head is converted to valid UTF-8; the body
    // bytes stay as received, since a file's content must not be altered.
    return RawHead{fw::utf8_lossy(std::string_view(held).substr(0, pos)), held.substr(pos + 4)};
  };
  for (;;) {
    long n = conn.read_some(buf, sizeof buf);
    if (n <= 0) break;
    size_t before = held.size();
    held.append(buf, static_cast<size_t>(n));
    if (held.size() >= 4) {
      // The end mark may be split between two reads, so the search steps back 3 bytes: with 100
      // bytes held that end in "\r\n\r", it resumes at 97 and finds the mark once "\n" arrives.
      size_t from = before >= 3 ? before - 3 : 0;
      auto pos = held.find("\r\n\r\n", from);
      if (pos != std::string::npos) return split(pos);
    }
    if (held.size() > kHeadLimit) break;
  }
  auto pos = held.find("\r\n\r\n");
  if (pos != std::string::npos) return split(pos);
  return std::nullopt;
}

std::optional<HttpRequest> parse_head(const RawHead& raw) {
  std::vector<std::string> lines;
  std::string_view rest = raw.head;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Lines are split at "\n" and lose one "\r", so a head line ended by a bare "\n" is read as
    // well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  if (lines.empty()) return std::nullopt;
  auto tokens = split_whitespace(lines.front());
  if (tokens.empty()) return std::nullopt;
  HttpRequest req;
  req.method = tokens[0];
  req.path = tokens.size() > 1 ? tokens[1] : "/";
  lines.erase(lines.begin());
  req.headers = parse_headers(lines);
  req.body_prefix = raw.body_prefix;
  return req;
}

// With a declared length, the result is shorter than declared when the peer stops or a limit
// strikes; nothing else signals that, so a caller that needs the whole body must compare the
// sizes.
std::string read_request_body(Connection& conn, const std::string& prefix, std::optional<uint64_t> declared) {
  char buf[kReadChunk];
  if (declared) {
    if (prefix.size() >= *declared) return prefix.substr(0, static_cast<size_t>(*declared));
    std::string body = prefix;
    while (body.size() < *declared) {
      uint64_t missing = *declared - body.size();
      // Never asks for more than is missing: with 9000 bytes to go, at most 8192 are requested,
      // then the remaining 808 after a full read.
      size_t want = missing < sizeof buf ? static_cast<size_t>(missing) : sizeof buf;
      long n = conn.read_some(buf, want);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    return body;
  }
  std::string body = prefix;
  while (body.size() <= kUndeclaredBodyLimit) {
    long n = conn.read_some(buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// ---- replies ----

std::string reply_text_ok() {
  // The length is written out by hand and must change together with the text "ok".
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

std::string reply_json_string_ok() { return reply_json(200, "\"ok\""); }

std::string reply_empty(int status) { return status_line(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n"; }

std::string reply_json(int status, std::string_view body) {
  std::string out = status_line(status);
  out += "Content-Type: application/json\r\nContent-Length: ";
  // Content-Length counts bytes, which size() gives, not characters.
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// ---- one connection ----

void handle_connection(const fw::AppHandle& app, Connection& conn) {
  // An exception from a handler ends here: it is logged and no reply is written for it, since part
  // of one may already have been sent.
  try {
    // Every read until the pairing code is accepted counts against the
    // connection's request deadline: the head, the small bodies of
    // messages and offers, and whatever an upload reads before its code.
    auto raw = read_head(conn);
    if (!raw) {
      conn.write_all(reply_empty(400));
      return;
    }
    auto req = parse_head(*raw);
    if (!req) {
      conn.write_all(reply_empty(400));
      return;
    }
    // An ASCII method is compared as it is: its upper-cased form is its
    // ASCII upper-cased form.
    const bool post =
        is_ascii(req->method) ? ascii_equal_nocase(req->method, "POST") : fw::unicode_upper(req->method) == "POST";
    // Any other method is answered with a plain "ok", whatever its path.
    if (!post) {
      conn.write_all(reply_text_ok());
      return;
    }
    const std::string& path = req->path;
    // The paths are matched as prefixes, so a query string after them does no harm.
    if (path.starts_with("/request-upload")) {
      handle_request_upload(app, conn, *req);
      return;
    }
    if (path.starts_with("/upload")) {
      auto ct = get_header(req->headers, "content-type");
      // Searched for inside the value because a boundary parameter follows the type. An "/upload"
      // without this type falls through to handle_message.
      if (ct && fw::unicode_lower(*ct).find("multipart/form-data") != std::string::npos) {
        handle_upload(app, conn, *req);
        return;
      }
    }
    handle_message(app, conn, *req);
  } catch (...) {
    peer_log(app, PeerLine::MalformedRequest, fw::log::Level::Error, "处理连接失败: {}", fw::current_exception_text());
  }
}

}  // namespace pelno::lan
