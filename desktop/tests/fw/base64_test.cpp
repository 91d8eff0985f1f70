/*
 * Pins the Base64 encoder and its two decoders. The strict one takes only text the encoder itself
 * could have written and says what is wrong; the lenient one forgives outer whitespace and missing
 * padding, with a single error text.
 */
#include "fw/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesStandardWithPadding) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The bytes FB FF give the values 62, 63 and 60, so both special characters of the standard
  // alphabet appear.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::base64_encode(c.in), c.out);
    EXPECT_EQ(fw::base64_decode(c.out).value(), c.in) << c.out;
  }
}

TEST(Base64, StrictDecodeTakesOnlyCanonicalPaddedText) {
  struct Case {
    const char* data;
    bool ok;
  };
  // "aGVsbG9=" fails on its unused bits: "9" is 61, binary 111101, and the last two bits must be
  // zero. "8" is 60 and passes.
  const Case cases[] = {
      {"", true},          {"aGVsbG8=", true},   {"aGVsbG8", false},   {"data:aGVsbG8=", false}, {"aGVs\nbG8=", false},
      {"aGVsbG9=", false}, {"aGVsbG8==", false}, {"aGVs bG8=", false}, {"aGVsbG8-", false},      {"=aGVsbG8", false},
      {"aGVsbA==", true},  {"aGVsbB==", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto d = fw::base64_decode(c.data);
    EXPECT_EQ(d.ok(), c.ok) << (d ? "" : d.error());
  }
}

TEST(Base64, StrictDecodeSaysWhy) {
  struct Case {
    const char* data;
    const char* reason;
  };
  // Symbols are given by byte value and offsets count from 0. After a leading "=", it is the
  // following "a" that is blamed.
  const Case cases[] = {
      {"data:aGVsbG8=", "Invalid symbol 58, offset 4."},
      {"=aGVsbG8", "Invalid symbol 97, offset 1."},
      {"aGVsb", "Invalid input length."},
      {"aGVsbG8", "Invalid padding"},
      {"aGVsbG8==", "Invalid padding"},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6."},
  };
  for (const auto& c : cases) {
    auto d = fw::base64_decode(c.data);
    ASSERT_FALSE(d) << c.data;
    EXPECT_EQ(d.error(), c.reason) << c.data;
  }
}

TEST(Base64, LenientDecodeForKeyFiles) {
  struct Case {
    const char* data;
    const char* out;  // null: refused
  };
  // Inner whitespace and non-zero unused bits are still refused.
  const Case cases[] = {
      {"aGVsbG8=", "hello"},  {"aGVsbG8", "hello"}, {" \taGVsbG8=\r\n", "hello"}, {"", ""},
      {"aGVs bG8=", nullptr}, {"aGVsbG9", nullptr}, {"not base64!", nullptr},     {"aGVs\nbG8", nullptr},
  };
  for (const auto& c : cases) {
    auto d = fw::base64_decode_lenient(c.data);
    if (c.out) {
      ASSERT_TRUE(d) << c.data << ": " << d.error();
      EXPECT_EQ(*d, c.out);
    } else {
      ASSERT_FALSE(d) << c.data;
      EXPECT_EQ(d.error(), "not valid Base64");
    }
  }
}

}  // namespace
