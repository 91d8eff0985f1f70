// The strict reader of a phone's notification message.
#include <gtest/gtest.h>

#include "lan/message_route.hpp"

namespace {

using pelno::lan::intake_record;
using pelno::lan::IntakeRecord;
using pelno::lan::LocalPayload;
using pelno::lan::read_local_payload;

TEST(MessagePayload, AcceptedForms) {
  struct Case {
    const char* name;
    std::string body;
    LocalPayload want;
  };
  // The expected values stand in the order title, message, text, package, app, id, pair_code,
  // which is also the order of the array form. Absent texts become empty strings, while an absent
  // or null id stays nullopt. A numeric id keeps the digits as written, so a 30-digit one must not
  // pass through a machine number.
  const std::vector<Case> cases = {
      {"object",
       R"({"title":"T","message":"M","text":"X","package":"p","app":"A","id":"i","pair_code":"1"})",
       {"T", "M", "X", "p", "A", "i", "1"}},
      {"empty object", " {} \n", {}},
      {"id null", R"({"id":null})", {}},
      // A numbered notification (Android numbers them): the number as sent.
      {"whole-number id", R"({"id":42})", {"", "", "", "", "", "42", ""}},
      {"negative id", R"({"id":-2147483648})", {"", "", "", "", "", "-2147483648", ""}},
      {"id beyond 64 bits, not rounded",
       R"({"id":123456789012345678901234567890})",
       {"", "", "", "", "", "123456789012345678901234567890", ""}},
      {"whole-number id in an array", R"(["T","M","X","p","A",0,"1"])", {"T", "M", "X", "p", "A", "0", "1"}},
      {"unknown keys of any kind, even repeated", R"({"x":{"a":[1,{"b":null}]},"x":2.5e3,"y":true})", {}},
      {"array of seven", R"(["T","M","X","p","A",null,"1"])", {"T", "M", "X", "p", "A", std::nullopt, "1"}},
      {"short array", R"(["T","M"])", {"T", "M", "", "", "", std::nullopt, ""}},
      {"escapes", R"({"title":"\u4e2d\ud83d\ude00\n\"\/"})", {"中😀\n\"/", "", "", "", "", std::nullopt, ""}},
      {"white space kept", R"({"title":"  "})", {"  ", "", "", "", "", std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_local_payload(c.body);
    // Stops at the first refused body, since reading the value of a failed result would be
    // invalid; the trace names the case.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MessagePayload, RefusedBodiesNameTheFaultAndItsPlace) {
  // Each expected text is only a part of the error, so a position is checked just where it is
  // written out. Columns count from 1: in {"title":null} the null ends at column 13. A known key
  // may not repeat even when one value is null, and 1e3 counts as floating point although its
  // value is whole. The last case nests 200 arrays under an unknown key, so the depth limit also
  // holds for values that are skipped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column "},
      {R"({"id":"a","id":null})", "duplicate field `id`"},
      {R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"pair_code":null})", "invalid type: null, expected a string"},
      {R"({"message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"app":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"text":[]})", "invalid type: sequence, expected a string"},
      {R"({"package":true})", "invalid type: boolean `true`, expected a string"},
      // Only the id takes a number, and only a whole one.
      {R"({"pair_code":1234})", "invalid type: integer `1234`, expected a string"},
      {R"({"id":1.5})", "invalid type: floating point"},
      {R"({"id":1e3})", "invalid type: floating point"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":[1]})", "invalid type: sequence, expected a string"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {R"({}{})", "trailing characters"},
      {R"("hello")", "invalid type: string \"hello\", expected struct LocalPayload"},
      {"42", "invalid type: integer `42`, expected struct LocalPayload"},
      {"null", "invalid type: null, expected struct LocalPayload"},
      {R"(["1","2","3","4","5","6","7","8"])", "expected fewer elements in array"},
      {"{\n  \"title\": 1\n}", "at line 2 column"},
      {"", "EOF while parsing a value"},
      {R"({"title":"a",})", "trailing comma"},
      {R"({"title" "a"})", "expected `:`"},
      {R"({"title":"a\q"})", "invalid escape"},
      {"{\"title\":\"a\tb\"}", "control character"},
      {R"({"x":01})", "expected `,` or `}`"},
      {R"({"x":[1,]})", "trailing comma"},
      {std::string(R"({"x":)") + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    auto got = read_local_payload(body);
    ASSERT_FALSE(got);
    // Searches for the fragment anywhere in the message and prints the full message if it is
    // missing.
    EXPECT_NE(got.error().find(want), std::string::npos) << got.error();
  }
}

TEST(MessagePayload, IntakeRecordFallsBackOnlyForEmptyTexts) {
  // Everything starts out empty and the id is absent; the record turns that into an empty string.
  LocalPayload p;
  p.app = "A";
  p.text = "B";
  // The empty title is filled from app, the empty message from text and the empty package from
  // app. The extra parentheses keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_EQ(intake_record(p), (IntakeRecord{"", "A", "B", "A"}));
  // A single space is not empty, so it stays the title and app is not used.
  p.title = " ";
  p.message = "M";
  p.package = "pkg";
  p.id = "7";
  EXPECT_EQ(intake_record(p), (IntakeRecord{"7", " ", "M", "pkg"}));
}

}  // namespace
