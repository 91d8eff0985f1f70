/*
 * Checks the text exchanged between the program and its web pages, in both directions. Outgoing
 * events and channel messages become scripts or batches in which the payload travels as JSON text
 * inside a string. Incoming command messages are split into a name and arguments, with errors that
 * say which argument is at fault. The rest covers which addresses count as the program's own and
 * how dropped file lists become paths.
 */
#include "fw/page_bridge.hpp"

#include <gtest/gtest.h>

namespace fw::bridge {
namespace {

TEST(PageBridge, OwnOriginIsExactlyPelnoLocalhost) {
  struct Case {
    const char* uri;
    bool own;
  };
  // The host must end right after "localhost", at the end of the text or at "/" or "?". In
  // "localhost@evil" the host is really "evil", and a port makes another origin as well.
  for (const Case& c : std::initializer_list<Case>{
           {"pelno://localhost", true},
           {"pelno://localhost/", true},
           {"pelno://localhost/index.html", true},
           {"pelno://localhost/popup.html?x=1#y", true},
           {"pelno://localhost?q", true},
           {"pelno://localhost.evil/index.html", false},
           {"pelno://localhost@evil/index.html", false},
           {"pelno://localhost:8080/index.html", false},
           {"pelno://other/index.html", false},
           {"http://localhost/index.html", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_origin(c.uri), c.own) << c.uri;
  }
  EXPECT_EQ(page_url("index.html"), "pelno://localhost/index.html");
  EXPECT_EQ(page_url("/popup.html"), "pelno://localhost/popup.html");
}

TEST(PageBridge, StringLiteralIsAsciiAndReadsBackIntact) {
  // One sample of each thing that could break out of a script string: quotes, a backslash, line
  // breaks, a closing script tag, a control character and characters beyond ASCII.
  const std::string hostile =
      "quote \" backslash \\ line\nsep \xE2\x80\xA8 para \xE2\x80\xA9 </script><script>x()</script> "
      "中文 \x01 emoji \xF0\x9F\x94\x94";
  const std::string lit = js_string_literal(hostile);
  // Read as unsigned, because a byte above 0x7F could be negative as a plain char and pass the
  // check.
  for (unsigned char c : lit) EXPECT_LT(c, 0x80) << lit;
  // An HTML parser ends a script at "</script" even inside a string literal.
  EXPECT_EQ(lit.find("</"), std::string::npos) << lit;
  // Older JavaScript engines take these two separators as line ends, which would cut a string
  // literal short.
  EXPECT_NE(lit.find("\\u2028"), std::string::npos);
  EXPECT_NE(lit.find("\\u2029"), std::string::npos);
  EXPECT_EQ(Json::parse(lit).get<std::string>(), hostile);
}

TEST(PageBridge, InvalidUtf8BecomesReplacementCharacters) {
  // Split in two because a hex escape takes as many digits as follow, and "b" is one of them.
  const std::string lit = js_string_literal(
      "a\xFF"
      "b");
  EXPECT_EQ(Json::parse(lit).get<std::string>(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(PageBridge, EventAndChannelScriptsPassJsonAsStrings) {
  // The payload is encoded twice, first as JSON and then as a string literal, so the quote in a"b
  // ends up behind three backslashes. The check in front makes the script do nothing on a page
  // without the receiving object.
  EXPECT_EQ(event_script("new-message", Json{{"title", "a\"b"}}),
            R"(window.__PELNO__ && window.__PELNO__.event("new-message", "{\"title\":\"a\\\"b\"}");)");
  EXPECT_EQ(event_script("popup-hide", Json()), R"(window.__PELNO__ && window.__PELNO__.event("popup-hide", "null");)");
  EXPECT_EQ(channel_script(7, Json{{"event", "Finished"}}),
            R"(window.__PELNO__ && window.__PELNO__.channel(7, "{\"event\":\"Finished\"}");)");
}

TEST(PageBridge, PulledBatchesCarryEachDeliveryInOrderWithItsJsonAsText) {
  struct Case {
    std::vector<std::string> deliveries;
    std::string batch;
  };
  // "e" marks an event, with its name, and "c" a channel, with its number unquoted. No deliveries
  // still give a valid empty array.
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{event_delivery("popup-hide", payload_text(Json()))}, R"([["e","popup-hide","null"]])"},
      {{event_delivery("new-message", payload_text(Json{{"title", "a\"b"}})),
        channel_delivery(7, payload_text(Json{{"event", "Finished"}})), event_delivery("peer-connected", "\"x\"")},
       R"([["e","new-message","{\"title\":\"a\\\"b\"}"],["c",7,"{\"event\":\"Finished\"}"],)"
       R"(["e","peer-connected","\"x\""]])"},
      // Text that is not UTF-8 arrives as U+FFFD, as in a script.
      {{event_delivery("e", payload_text(Json("a\xFF")))}, "[[\"e\",\"e\",\"\\\"a\xEF\xBF\xBD\\\"\"]]"},
  };
  for (const auto& c : cases) {
    const std::string batch = delivery_batch(c.deliveries);
    EXPECT_EQ(batch, c.batch);
    // Each delivery reads back as [kind, target, the payload's JSON text].
    Json read = Json::parse(batch);
    ASSERT_TRUE(read.is_array());
    EXPECT_EQ(read.size(), c.deliveries.size());
  }
  // The script of a payload's text is the script of the payload.
  const Json payload = {{"id", "1"}, {"message", "第 1 条 </script>"}};
  // The payload can thus be turned into text once and used for both a script and a batch.
  EXPECT_EQ(event_script_of_text("new-message", payload_text(payload)), event_script("new-message", payload));
  EXPECT_EQ(channel_script_of_text(3, payload_text(payload)), channel_script(3, payload));
}

TEST(PageBridge, ReadsCommandMessages) {
  auto ok = read_call(R"({"cmd": "get_config", "args": {"a": 1}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->cmd, "get_config");
  EXPECT_EQ(ok->args, Json({{"a", 1}}));
  auto no_args = read_call(R"({"cmd": "quit_app"})");
  ASSERT_TRUE(no_args);
  // Missing arguments become an empty object, so handlers can look up keys without a special case.
  EXPECT_EQ(no_args->args, Json::object());

  // The command name must be a non-empty string inside an object; whatever is wrong, the error
  // starts the same way.
  for (const char* bad : {"", "42", "null", "[]", "{", R"({"args": {}})", R"({"cmd": 5})", R"({"cmd": ""})"}) {
    auto r = read_call(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid command message")) << r.error();
  }
}

// A lone surrogate in one argument is that argument's fault, not the call's;
// a proper pair is read as the character it stands for.
TEST(PageBridge, ALoneSurrogateIsTheArgumentsError) {
  struct Case {
    std::string text, cmd, key;
  };
  // In the second case "a" holds a genuine U+FFFD and must not be blamed in place of "text". The
  // third has two high halves in a row, which do not make a pair.
  const std::vector<Case> cases = {
      {R"({"cmd":"open_url","args":{"url":"https://x/\ud800"}})", "open_url", "url"},
      {R"({"cmd":"speak_text","args":{"a":"ok \ufffd","text":"\udc00x"}})", "speak_text", "text"},
      {R"({"cmd":"speak_text","args":{"text":"\ud83d\ud83d"}})", "speak_text", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_call(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `" + c.key + "` for command `" + c.cmd + "`: lone surrogate in hex escape");
  }
  auto pair = read_call(R"({"cmd":"speak_text","args":{"text":"\ud83d\ude00 \\ud800"}})");
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->args["text"], "\xF0\x9F\x98\x80 \\ud800");
  EXPECT_FALSE(read_call(R"({"cmd":"x","args":{"t":"\ud800"})"));  // still broken elsewhere
}

// A path that is not UTF-8 is named in `refused`, never passed on mangled.
TEST(PageBridge, DropPathsThatAreNotUtf8AreRefusedByName) {
  const Json pos = {{"x", 1}, {"y", 2}};
  // %E9 decodes to the single byte E9, which is not UTF-8 by itself. The list reader keeps the raw
  // bytes, and the sorting out happens in drop_payload.
  auto paths = paths_from_uri_list("file:///home/u/caf%E9.txt\r\nfile:///home/u/%E4%B8%AD.txt\r\n");
  ASSERT_EQ(paths, (std::vector<std::string>{"/home/u/caf\xE9.txt", "/home/u/\xE4\xB8\xAD.txt"}));
  EXPECT_EQ(drop_payload(paths, pos).dump(),
            R"({"paths":["/home/u/中.txt"],"position":{"x":1,"y":2},"refused":["caf�.txt"]})");
  // Without refused files the "refused" key is left out altogether.
  EXPECT_EQ(drop_payload({"/a b.txt"}, pos).dump(), R"({"paths":["/a b.txt"],"position":{"x":1,"y":2}})");
  // The open dialog's choice: refused as a whole, each such file named.
  EXPECT_TRUE(refuse_non_utf8_paths({"/a/中.txt", "/b"}));
  // Only the last part of a path is named, so "/x\xFF/n\xFF" is reported as "n" and a replacement
  // character.
  auto r = refuse_non_utf8_paths({"/a/ok.txt", "/a/caf\xE9.txt", "/x\xFF/n\xFF"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "文件名不是有效的 UTF-8 编码，无法发送: caf\xEF\xBF\xBD.txt、n\xEF\xBF\xBD");
}

TEST(PageBridge, DropPathsComeFromFileUrisOnly) {
  // Comments, blank lines and web addresses are skipped, and percent escapes are decoded:
  // My%20File.txt becomes "My File.txt".
  auto paths = paths_from_uri_list(
      "# a comment\r\nfile:///home/u/My%20File.txt\r\nhttps://example.com/x\r\n\r\nfile:///tmp/%E4%B8%AD.png\r\n");
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/My File.txt", "/tmp/\xE4\xB8\xAD.png"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
  // A file URI with another host names a file on that machine, so its path must not be taken as a
  // local one.
  EXPECT_TRUE(paths_from_uri_list("file://remote-host/etc/passwd\r\n").empty());
}

}  // namespace
}  // namespace fw::bridge
