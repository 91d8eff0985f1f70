#include "fw/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fw/seams.hpp"
#include "testkit/test_seams.hpp"

namespace {

struct Pair {
  std::string in;
  std::string out;
};

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<Pair> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  hi there \r\n", "hi there"},
      {"\xE3\x80\x80"
       "abc\xE3\x80\x80",
       "abc"},                     // U+3000 ideographic space
      {"\xC2\xA0x\xC2\x85", "x"},  // U+00A0, U+0085
      {"\xE2\x80\xA8"
       "a\xE2\x81\x9F\xE2\x80\x8A",
       "a"},  // U+2028, U+205F, U+200A
      {"\xE1\x9A\x80"
       "b\xE2\x80\xAF",
       "b"},  // U+1680, U+202F
      {"\xE2\x80\x8B"
       "c\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "c\xE2\x80\x8B"},  // U+200B is not white space
      {"\xE1\xA0\x8E"
       "d",
       "\xE1\xA0\x8E"
       "d"},                      // U+180E is not white space
      {" \xFF ", "\xFF"},         // invalid bytes stay
      {" \xE3\x80", "\xE3\x80"},  // a cut U+3000 is not white space
      {"\xE3\x80\x80\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::trim(c.in), c.out) << c.in;
  EXPECT_EQ(fw::trim_start(" \xE3\x80\x80"
                           "a "),
            "a ");
  EXPECT_EQ(fw::trim_end(" a\t\xE3\x80\x80\n"), " a");
}

TEST(Text, RemoveWhitespaceKeepsEverythingElse) {
  const std::vector<Pair> cases = {
      {"1 2\xE3\x80\x80"
       "3\t4\xC2\xA0"
       "5\n",
       "12345"},
      {"a\xFF b",
       "a\xFF"
       "b"},
      {"\xE4\xB8\xAD \xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::remove_whitespace(c.in), c.out) << c.in;
}

TEST(Text, StrictUtf8Check) {
  const std::vector<std::string> valid = {
      "", "abc", "\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF"};
  const std::vector<std::string> invalid = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE4\xB8",          // cut short
      "\x80",              // lone continuation
      "\xFE",
      "a\xF8\x88\x80\x80\x80",
  };
  for (const auto& s : valid) EXPECT_TRUE(fw::is_valid_utf8(s)) << s;
  for (const auto& s : invalid) EXPECT_FALSE(fw::is_valid_utf8(s)) << s;
}

TEST(Text, LossyDecodeReplacesEachMaximalSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Pair> cases = {
      {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98x", R + "x"},
      {"\xE4\xB8\xE4\xB8\xAD", R + "\xE4\xB8\xAD"},
      {"\xFF\xFE", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(fw::is_valid_utf8(fw::utf8_lossy(c.in)));
  }
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(fw::ascii_lower("ABC xyz \xC3\x80"), "abc xyz \xC3\x80");
  EXPECT_EQ(fw::ascii_upper("abc XYZ \xC3\xA0"), "ABC XYZ \xC3\xA0");

  // Lower case and upper case forms that map onto each other both ways.
  const std::vector<Pair> pairs = {
      {"hello", "HELLO"},
      {"\xC3\xA0\xC3\xA9\xC3\xBE", "\xC3\x80\xC3\x89\xC3\x9E"},                  // àéþ / ÀÉÞ
      {"\xC4\x9F\xC5\x82\xC5\xBE", "\xC4\x9E\xC5\x81\xC5\xBD"},                  // ğłž / ĞŁŽ
      {"\xCE\xB1\xCE\xB2\xCF\x89\xCE\xAC", "\xCE\x91\xCE\x92\xCE\xA9\xCE\x86"},  // αβωά / ΑΒΩΆ
      {"\xD0\xB4\xD0\xB6\xD1\x8F\xD1\x91", "\xD0\x94\xD0\x96\xD0\xAF\xD0\x81"},  // джяё / ДЖЯЁ
      {"\xD2\x91\xD3\x99", "\xD2\x90\xD3\x98"},                                  // ґә / ҐӘ
      {"\xC3\xBF", "\xC5\xB8"},                                                  // ÿ / Ÿ
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(fw::unicode_upper(p.in), p.out) << p.in;
    EXPECT_EQ(fw::unicode_lower(p.out), p.in) << p.out;
  }
  // One-way mappings and characters without a simple mapping.
  EXPECT_EQ(fw::unicode_upper("\xCF\x82"), "\xCE\xA3");   // ς -> Σ
  EXPECT_EQ(fw::unicode_upper("\xC4\xB1"), "I");          // ı -> I
  EXPECT_EQ(fw::unicode_lower("\xC4\xB0"), "i\xCC\x87");  // İ -> i and a combining dot
  EXPECT_EQ(fw::unicode_upper("\xC3\x9F"), "SS");         // ß: full mapping, two letters
  EXPECT_EQ(fw::unicode_upper("\xE4\xB8\xAD x"), "\xE4\xB8\xAD X");
  EXPECT_EQ(fw::unicode_lower("A\xFF"
                              "B"),
            "a\xFF"
            "b");                                        // invalid bytes pass through
  EXPECT_EQ(fw::unicode_lower("\xC3\x97"), "\xC3\x97");  // × is not a letter

  // Every script, and mappings that change the length.
  const std::vector<Pair> more = {
      {"\xD5\xA1\xD5\xA2", "\xD4\xB1\xD4\xB2"},  // Armenian աբ / ԱԲ
      {"\xE2\xB0\xB0", "\xE2\xB0\x80"},          // Glagolitic ⰰ / Ⰰ
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret 𐐨 / 𐐀
      {"\xEF\xBD\x81", "\xEF\xBC\xA1"},          // full-width ａ / Ａ
  };
  for (const auto& p : more) {
    EXPECT_EQ(fw::unicode_upper(p.in), p.out) << p.in;
    EXPECT_EQ(fw::unicode_lower(p.out), p.in) << p.out;
  }
  EXPECT_EQ(fw::unicode_upper("po\xEF\xAC\x86"), "POST");  // poﬆ: the ﬆ ligature is S T
  EXPECT_EQ(fw::unicode_upper("\xEF\xAC\x81x"), "FIX");    // ﬁ
  EXPECT_EQ(fw::unicode_lower("\xE2\x84\xAA"), "k");       // the Kelvin sign
  EXPECT_EQ(fw::unicode_lower("COMMENT \xE8\xAF\x84\xE8\xAE\xBA"), "comment \xE8\xAF\x84\xE8\xAE\xBA");
  EXPECT_EQ(fw::unicode_upper("\xFF\xC3\x9F\xC3"), "\xFFSS\xC3");  // invalid bytes around a run
}

class FixedClock final : public fw::Clock {
 public:
  int64_t unix_millis() const override { return 1700000000123; }
  MonoTime mono_now() const override { return {}; }
};

TEST(Text, MakeIdJoinsPrefixMillisAndWord) {
  FixedClock clock;
  testkit::SequenceRandom random({42, 4294967295u});
  EXPECT_EQ(fw::make_id("recv", clock, random), "recv-1700000000123-42");
  EXPECT_EQ(fw::make_id("out", clock, random), "out-1700000000123-4294967295");
}

TEST(Text, OsErrorText) {
  EXPECT_EQ(fw::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(fw::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(fw::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(Text, LogSafeEscapesEveryLineBreak) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain 中文 é", "plain 中文 é"},
      {"a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
      // The Unicode line breaks: NEXT LINE, LINE SEPARATOR, PARAGRAPH SEPARATOR.
      {"a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
      // Their neighbours and bytes that are no UTF-8 pass as they are.
      {"\u0084\u2027\u202a\xE2\x80", "\u0084\u2027\u202a\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::log_safe(c.text), c.logged) << c.text;
}

}  // namespace
