// Head reading, parsing, the body reader and the fixed replies, over a
// local socket pair (no network).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lan/http.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelno::lan;

// A connected pair: `conn` is the service's end, `peer` the phone's.
struct Pair {
  std::unique_ptr<Connection> conn;
  int peer = -1;
  // Uses EXPECT because gtest's ASSERT macros return from a void function and do not compile in a
  // constructor. Descriptor 0 of the pair goes to the Connection, and descriptor 1 stays with
  // Pair, which closes it itself.
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = std::make_unique<Connection>(fds[0]);
    peer = fds[1];
  }
  ~Pair() { close_peer(); }
  // Expects a single write to take the whole text. Nothing reads at the same time unless the test
  // runs a reader thread, so a text larger than the socket buffer would block here. A failed
  // ASSERT leaves only this helper, not the calling test.
  void send(std::string_view s) const { ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    // The -1 makes a second call, such as the destructor's after an explicit close, do nothing
    // instead of closing a descriptor number that may be in use again.
    peer = -1;
  }
  // Waits until the service's end has read everything sent so far.
  void wait_consumed() const {
    // Polls about once a millisecond for at least 2 s in all, then returns without reporting
    // anything. FIONREAD gives the bytes still queued at the service's end, so 0 means the reader
    // has taken them.
    for (int i = 0; i < 2000; ++i) {
      int pending = 0;
      ::ioctl(conn->fd(), FIONREAD, &pending);
      if (pending == 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(HttpHead, TerminatorSplitOverReadsIsFoundAndTheRestIsTheBodyPrefix) {
  Pair p;
  std::optional<RawHead> got;
  // Read on a second thread, because read_head() has to be waiting for more bytes while this
  // thread sends the second part.
  std::thread reader([&] { got = read_head(*p.conn); });
  p.send("POST /x HTTP/1.1\r\nA: b\r\n\r");
  // Without this wait both writes could arrive in one read, and the terminator would no longer be
  // split after its third byte.
  p.wait_consumed();
  p.send("\nbody");
  // The join must come before `got` is looked at, since the other thread writes it without a lock.
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->head, "POST /x HTTP/1.1\r\nA: b");
  EXPECT_EQ(got->body_prefix, "body");
}

TEST(HttpHead, LimitsAndEndsOfReading) {
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
  };
  // In the second case 65,530 + 8,000 + 4 bytes make 73,534, so the terminator ends far beyond
  // 65,536 and must still be found. The first case is longer still and has none.
  std::string big(65530, 'a');
  const std::vector<Case> cases = {
      {"over the limit without terminator", std::string(65537 + 8192, 'a'), false},
      {"terminator inside the read that passes the limit", big + std::string(8000, 'b') + "\r\n\r\n", true},
      {"peer closes before the terminator", "GET / HTTP/1.1\r\n", false},
      {"empty head", "\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.send(c.bytes);  // fits in the pair's buffer: every read is a full one
    // Bytes already written stay readable after the close. The close is what ends reading when no
    // terminator comes; with an open peer the third case would wait for more.
    p.close_peer();
    auto got = read_head(*p.conn);
    // An empty head counts as found here; it is parse_head() that refuses an empty request line.
    EXPECT_EQ(got.has_value(), c.found);
  }
}

TEST(HttpHead, ParsingTheRequestLineAndHeaders) {
  // One input for many rules: a tab separates method and path, the method keeps its case and the
  // query stays in the path. Names and values are trimmed, a line without a colon is skipped, and
  // ":v" gives a header with an empty name.
  auto req = parse_head({"post\t/a?b=1 HTTP/1.1\r\nX-Pair-Code :  123 \r\nno colon\r\nEmpty:\r\n:v", "rest"});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "post");
  EXPECT_EQ(req->path, "/a?b=1");
  EXPECT_EQ(req->body_prefix, "rest");
  Headers want = {{"X-Pair-Code", "123"}, {"Empty", ""}, {"", "v"}};
  EXPECT_EQ(req->headers, want);
  EXPECT_EQ(get_header(req->headers, "x-pair-code"), "123");
  EXPECT_EQ(get_header(req->headers, "missing"), std::nullopt);

  // A request line of one word is accepted and its path becomes "/".
  auto bare = parse_head({"GET", ""});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(parse_head({"", ""}));
  // The ideographic space U+3000 counts as white space, so this request line is blank, and the
  // valid header after it does not save the request.
  EXPECT_FALSE(parse_head({" \u3000 \r\nA: b", ""}));
}

TEST(HttpHead, HeaderNamesAreComparedLowerCased) {
  struct Case {
    const char* name;
    Headers headers;
    std::string asked;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ascii, any case", {{"X-PAIR-code", "1"}}, "x-Pair-Code", "1"},
      {"the first match wins", {{"A", "1"}, {"a", "2"}}, "a", "1"},
      {"same letters, other length", {{"content-lengths", "1"}}, "content-length", std::nullopt},
      {"the Kelvin sign lowers to k",
       {{"\xE2\x84\xAA"
         "ey",
         "1"}},
       "KEY",
       "1"},
      {"asked with the Kelvin sign", {{"key", "1"}}, "\xE2\x84\xAA\x45Y", "1"},
      {"non-ascii on both sides", {{"\xC3\x84rger", "1"}}, "\xC3\xA4RGER", "1"},
      {"invalid bytes stay as they are", {{"a\xFF", "1"}}, "A\xFF", "1"},
      {"a dotted capital I is not i",
       {{"\xC4\xB0"
         "d",
         "1"}},
       "id",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_header(c.headers, c.asked), c.want) << c.name;
}

TEST(HttpHead, DeclaredLength) {
  // A value is trimmed, may start with one plus sign and must otherwise be all digits. The largest
  // accepted number is 2^64 - 1; one more gives no length instead of wrapping to 0. With two
  // headers the first decides, here 5 and not 9.
  const std::vector<std::pair<Headers, std::optional<uint64_t>>> cases = {
      {{{"Content-Length", "12"}}, 12},
      {{{"content-length", " +7 "}}, 7},
      {{{"CONTENT-LENGTH", "5"}, {"Content-Length", "9"}}, 5},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "1e3"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "+"}}, std::nullopt},
      {{{"Content-Length", "18446744073709551615"}}, UINT64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [headers, want] : cases) EXPECT_EQ(declared_length(headers), want);
  // The limit is inclusive: 1,000,000 passes and 1,000,001 does not. A request that declares no
  // length is not refused by this check.
  EXPECT_FALSE(declared_body_too_large(1000000));
  EXPECT_TRUE(declared_body_too_large(1000001));
  EXPECT_FALSE(declared_body_too_large(std::nullopt));
}

TEST(HttpBody, ReadByDeclaredLengthOrUntilTheEnd) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string sent;
    std::optional<uint64_t> declared;
    std::string want;
  };
  // The declared length includes the prefix: with "ab" in hand and 5 declared, three more bytes
  // are taken from the socket and "fgh" is left out. A peer that closes early yields the shorter
  // body, not an error.
  const std::vector<Case> cases = {
      {"prefix cut to the declared length", "abcdef", "", 3, "abc"},
      {"rest read by length", "ab", "cdefgh", 5, "abcde"},
      {"peer closes early", "ab", "cd", 10, "abcd"},
      {"no length: until the end", "ab", "cdef", std::nullopt, "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.send(c.sent);
    // Closed before the read, since without a declared length only the end of the stream finishes
    // the body.
    p.close_peer();
    EXPECT_EQ(read_request_body(*p.conn, c.prefix, c.declared), c.want);
  }
}

TEST(HttpReplies, AreByteExact) {
  // Whole strings are compared, so header order, spelling and the blank line all count.
  EXPECT_EQ(reply_text_ok(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(
      reply_json_string_ok(),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\"ok\"");
  EXPECT_EQ(reply_empty(400), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply_empty(403), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply_empty(429), "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Content-Length counts bytes: the two Chinese characters take three bytes each in UTF-8, which
  // gives 29, where counting characters would give 25.
  EXPECT_EQ(
      reply_json(403, R"({"ok":false,"error":"拒绝"})"),
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
      R"({"ok":false,"error":"拒绝"})");
  EXPECT_EQ(reply_json(500, "{}"),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n{}");
}

}  // namespace
