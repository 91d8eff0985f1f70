// The notification message route: a phone posts one JSON message; it is
// checked (body, lock-out, pairing code), handed to the intake and the
// phone is marked as seen.
#include "lan/message_route.hpp"

#include <fmt/format.h>

#include <array>

#include "config/config.hpp"
#include "framework/commands.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lan/http.hpp"
#include "lan/last_peer.hpp"
#include "lan/log_target.hpp"
#include "lan/pairing_gate.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"
#include "notify/notify.hpp"

namespace desktop_lib::local {

namespace {

constexpr std::array<std::string_view, 7> kFields = {"title", "message", "text", "package", "app", "id", "pair_code"};
constexpr size_t kIdField = 5;
constexpr int kMaxDepth = 128;
// Peer text quoted in a log line is cut to this many bytes.
constexpr size_t kLogQuoteLimit = 64;

// Cuts `s` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "…";
}

// A strict reader of one JSON document that knows the LocalPayload shape.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view s) : s_(s) {}

  fw::Result<LocalPayload> read() {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    LocalPayload p;
    if (peek() == '{') {
      if (auto r = read_object(p); !r) return fw::err(r.error());
    } else if (peek() == '[') {
      if (auto r = read_array(p); !r) return fw::err(r.error());
    } else {
      auto v = read_value(0);
      if (!v) return fw::err(v.error());
      if (v->is_string()) *v = cut_utf8(v->get<std::string>(), kLogQuoteLimit);
      return fail(fw::invalid_type(*v, "struct LocalPayload"));
    }
    skip_ws();
    if (!eof()) {
      ++i_;
      return fail("trailing characters");
    }
    return p;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  fw::Error fail(std::string_view what) const {
    size_t line = 1;
    size_t line_start = 0;
    size_t end = std::min(i_, s_.size());
    for (size_t k = 0; k < end; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    return fw::err(fmt::format("{} at line {} column {}", what, line, end - line_start));
  }

  void set_field(LocalPayload& p, size_t field, std::optional<std::string> v) {
    switch (field) {
      case 0: p.title = std::move(*v); break;
      case 1: p.message = std::move(*v); break;
      case 2: p.text = std::move(*v); break;
      case 3: p.package = std::move(*v); break;
      case 4: p.app = std::move(*v); break;
      case 5: p.id = std::move(v); break;
      default: p.pair_code = std::move(*v); break;
    }
  }

  // A field's value: a string, or null for `id` only.
  fw::Result<void> read_field(LocalPayload& p, size_t field) {
    if (eof()) return fail("EOF while parsing a value");
    if (peek() == '"') {
      auto str = read_string();
      if (!str) return fw::err(str.error());
      set_field(p, field, std::move(*str));
      return {};
    }
    auto v = read_value(1);
    if (!v) return fw::err(v.error());
    if (v->is_null() && field == kIdField) {
      set_field(p, field, std::nullopt);
      return {};
    }
    return fail(fw::invalid_type(*v, "a string"));
  }

  fw::Result<void> read_object(LocalPayload& p) {
    ++i_;  // '{'
    std::array<bool, kFields.size()> seen{};
    skip_ws();
    if (!eof() && peek() == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      auto key = read_string();
      if (!key) return fw::err(key.error());
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++i_;
      skip_ws();
      size_t field = kFields.size();
      for (size_t k = 0; k < kFields.size(); ++k)
        if (kFields[k] == *key) field = k;
      if (field < kFields.size()) {
        if (seen[field]) return fail(fmt::format("duplicate field `{}`", kFields[field]));
        seen[field] = true;
        if (auto r = read_field(p, field); !r) return r;
      } else {
        auto v = skip_value(1);
        if (!v) return v;
      }
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!eof() && peek() == '}') return fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return {};
      }
      return fail("expected `,` or `}`");
    }
  }

  fw::Result<void> read_array(LocalPayload& p) {
    ++i_;  // '['
    skip_ws();
    if (!eof() && peek() == ']') {
      ++i_;
      return {};
    }
    for (size_t field = 0;; ++field) {
      skip_ws();
      if (field >= kFields.size()) return fail("invalid length, expected fewer elements in array");
      if (auto r = read_field(p, field); !r) return r;
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!eof() && peek() == ']') return fail("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  // Skips one value of any kind, checking its syntax.
  fw::Result<void> skip_value(int depth) {
    auto v = read_value(depth);
    if (!v) return fw::err(v.error());
    return {};
  }

  // Reads one value; objects and arrays are checked and skipped, and come
  // back as an empty map or sequence (enough to describe them).
  fw::Result<fw::Json> read_value(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    if (eof()) return fail("EOF while parsing a value");
    char c = peek();
    if (c == '"') {
      auto str = read_string();
      if (!str) return fw::err(str.error());
      return fw::Json(std::move(*str));
    }
    if (c == '{') {
      ++i_;
      skip_ws();
      if (!eof() && peek() == '}') {
        ++i_;
        return fw::Json::object();
      }
      for (;;) {
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        if (auto k = read_string(); !k) return fw::err(k.error());
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++i_;
        skip_ws();
        if (auto r = skip_value(depth + 1); !r) return fw::err(r.error());
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() == ',') {
          ++i_;
          skip_ws();
          if (!eof() && peek() == '}') return fail("trailing comma");
          continue;
        }
        if (peek() == '}') {
          ++i_;
          return fw::Json::object();
        }
        return fail("expected `,` or `}`");
      }
    }
    if (c == '[') {
      ++i_;
      skip_ws();
      if (!eof() && peek() == ']') {
        ++i_;
        return fw::Json::array();
      }
      for (;;) {
        skip_ws();
        if (auto r = skip_value(depth + 1); !r) return fw::err(r.error());
        skip_ws();
        if (eof()) return fail("EOF while parsing a list");
        if (peek() == ',') {
          ++i_;
          skip_ws();
          if (!eof() && peek() == ']') return fail("trailing comma");
          continue;
        }
        if (peek() == ']') {
          ++i_;
          return fw::Json::array();
        }
        return fail("expected `,` or `]`");
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    for (auto [word, value] : {std::pair{std::string_view("true"), fw::Json(true)},
                               std::pair{std::string_view("false"), fw::Json(false)},
                               std::pair{std::string_view("null"), fw::Json()}}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return value;
      }
    }
    ++i_;
    return fail("expected value");
  }

  fw::Result<fw::Json> read_number() {
    size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
      return i_ > from;
    };
    if (peek() == '-') ++i_;
    if (eof()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (!digits()) return fail("invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return fail("invalid number");
    }
    auto v = fw::Json::parse(s_.substr(start, i_ - start), nullptr, false);
    if (v.is_discarded()) return fw::Json(0.0);
    return v;
  }

  static void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  fw::Result<char32_t> read_hex4() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }

  // A string at '"'; the input is known to be well-formed UTF-8.
  fw::Result<std::string> read_string() {
    ++i_;
    std::string out;
    for (;;) {
      if (eof()) return fail("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (eof()) return fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = read_hex4();
          if (!hi) return fw::err(hi.error());
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
            i_ += 2;
            auto lo = read_hex4();
            if (!lo) return fw::err(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

fw::Result<LocalPayload> read_local_payload(std::string_view body) { return PayloadReader(body).read(); }

IntakeRecord intake_record(const LocalPayload& p) {
  IntakeRecord r;
  r.id = p.id.value_or("");
  r.title = p.title.empty() ? p.app : p.title;
  r.message = p.message.empty() ? p.text : p.message;
  r.package = p.package.empty() ? p.app : p.package;
  return r;
}

void handle_message(const fw::AppHandle& app, Connection& conn, const HttpRequest& req) {
  auto declared = declared_length(req.headers);
  if (declared_body_too_large(declared)) {
    conn.write_all(reply_empty(400));
    return;
  }
  std::string body = read_request_body(conn, req.body_prefix, declared);
  if (!fw::is_valid_utf8(body)) {
    conn.write_all(reply_empty(400));
    return;
  }
  auto payload = read_local_payload(body);
  if (!payload) {
    peer_log(app, PeerLine::MalformedRequest, fw::log::Level::Error, "本地消息解析失败: {}", payload.error());
    conn.write_all(reply_empty(400));
    return;
  }
  auto cfg = config::load_config(app);
  std::string ip = conn.peer_ip_text();

  const auto admission = admit_pair_code(app, GateRoute::Message, ip, payload->pair_code, cfg.pair_code);
  if (admission != Admission::Accepted) {
    conn.write_all(reply_empty(admission == Admission::Refused ? 403 : 429));
    return;
  }
  // Closed meanwhile to make room: taking the message in now would leave
  // it unanswered, and the phone's resend would make a second copy.
  if (!conn.trust()) return;

  auto rec = intake_record(*payload);
  notify::handle_incoming_message(app, rec.id, rec.title, rec.message, rec.package, 0);

  if (!ip.empty()) {
    app.emit("peer-connected", fw::Json(ip));
    touch_last_peer(app, ip);
    on_mobile_seen(app, ip);
  }
  conn.write_all(reply_json_string_ok());
}

}  // namespace desktop_lib::local
