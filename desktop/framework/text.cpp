/*
 * Helpers for UTF-8 byte strings (checking, lossy decoding, trimming, case mapping) and small
 * formatters and parsers for ids, system errors, numbers and log text. The functions that scan
 * forward by character share one strict decoder, decode_at, and move on by the length it reports,
 * at least one byte, so they end on malformed input too. They differ in what they do with bad
 * bytes: copy them, replace them, stop or report failure. Trimming at the end works backwards from
 * the last byte instead. Nothing here keeps state between calls.
 */
#include "framework/text.hpp"

#include <fmt/format.h>

#include <cstring>

#include "framework/seams.hpp"

namespace fw {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of UTF-8 decoding at `i`: the code point and its length in
// bytes, or length 0 when the bytes there do not start a well-formed
// sequence. `bad_len` then tells how many bytes form the maximal subpart
// (the longest prefix of a well-formed sequence, at least one byte) that a
// lossy decoder replaces by one U+FFFD.
struct Step {
  // Only meaningful when len is not 0; a real NUL character gives cp 0 with len 1.
  char32_t cp = 0;
  size_t len = 0;
  // Stays 1 for a bad lead byte, so a caller that skips by it still makes progress.
  size_t bad_len = 1;
};

// Needs i < s.size(), as the first byte is read unchecked. Example: E2 82 AC starts with cp 0x02,
// becomes 0x82 after the second byte and 0x20AC after the third.
Step decode_at(std::string_view s, size_t i) {
  Step st;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    st.cp = b0;
    st.len = 1;
    return st;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return st;  // a continuation byte or a byte that never appears
  }
  // k counts the bytes accepted so far, the lead byte included. When the loop breaks early it is
  // the length of the maximal subpart: E2 82 41 stops with k = 2, and 41 is then decoded on its
  // own.
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < need) {
    st.bad_len = k;
    return st;
  }
  st.cp = cp;
  st.len = need;
  return st;
}

// Does not check for surrogates or values above U+10FFFF; the caller must pass a valid code point.
// Example: U+03B1 gives CE B1.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length of the White_Space character that ends `s`, or 0. A lead byte is
// never a continuation byte, so a matching suffix is always a whole
// character, whatever comes before it.
size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](size_t from_end) { return static_cast<unsigned char>(s[s.size() - from_end]); };
  if (at(1) < 0x80 && is_unicode_whitespace(at(1))) return 1;
  // U+0085 and U+00A0 are the only white space characters that take two bytes.
  if (s.size() >= 2 && at(2) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() >= 3 && at(3) >= 0xE1 && at(3) <= 0xE3) {
    char32_t cp = (char32_t(at(3) & 0x0F) << 12) | (char32_t(at(2) & 0x3F) << 6) | (at(1) & 0x3F);
    // The masks above drop the top bits, so without this test the bytes E3 40 40 would pass for
    // U+3000.
    bool cont = (at(2) & 0xC0) == 0x80 && (at(1) & 0xC0) == 0x80;
    if (cont && is_unicode_whitespace(cp)) return 3;
  }
  return 0;
}

// Case mapping of one code point within the covered scripts.
char32_t to_lower_cp(char32_t c) {
  // Covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic up to U+052F; other characters
  // come back unchanged.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // Upper and lower case alternate here, but the parity flips between blocks: U+0100 pairs with
    // U+0101, U+0139 with U+013A. U+0138 and U+0149 fall between the ranges and stay as they are.
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && c % 2 == 0) return c + 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if ((c <= 0x373 || c == 0x376 || (c >= 0x3D8 && c <= 0x3EF)) && c % 2 == 0) return c + 1;
    if (c == 0x37F) return 0x3F3;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    // U+03A2 is unassigned, hence the gap. Capital sigma becomes U+03C3 even at the end of a word,
    // since the neighbours are not seen.
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
    if (c == 0x3CF) return 0x3D7;
    if (c == 0x3F4) return 0x3B8;
    if (c == 0x3F7 || c == 0x3FA) return c + 1;
    if (c == 0x3F9) return 0x3F2;
    if (c >= 0x3FD) return c - 130;  // U+037B-037D
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if (c == 0x4C0) return 0x4CF;
    if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) && c % 2 == 0) return c + 1;
    if (c >= 0x4C1 && c <= 0x4CE && c % 2 == 1) return c + 1;
    return c;
  }
  return c;
}

// Not an exact inverse of to_lower_cp: U+00B5 goes to U+039C, whose lower case is U+03BC. U+00DF
// stays unchanged, as its upper case would need two letters.
char32_t to_upper_cp(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131) return 'I';
    if (c == 0x17F) return 'S';
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && c % 2 == 1) return c - 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 0) return c - 1;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if ((c <= 0x373 || c == 0x377 || (c >= 0x3D8 && c <= 0x3EF)) && c % 2 == 1) return c - 1;
    if (c >= 0x37B && c <= 0x37D) return c + 130;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 37;
    if (c == 0x3C2) return 0x3A3;
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return c - 32;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 63;
    // Some of these are one-way: the symbol U+03D0 goes to U+0392, which lowers to U+03B2. Others,
    // such as U+03F2 and U+03F9, map both ways.
    switch (c) {
      case 0x3D0: return 0x392;
      case 0x3D1: return 0x398;
      case 0x3D5: return 0x3A6;
      case 0x3D6: return 0x3A0;
      case 0x3D7: return 0x3CF;
      case 0x3F0: return 0x39A;
      case 0x3F1: return 0x3A1;
      case 0x3F2: return 0x3F9;
      case 0x3F3: return 0x37F;
      case 0x3F5: return 0x395;
      case 0x3F8: return 0x3F7;
      case 0x3FB: return 0x3FA;
      default: return c;
    }
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if (c == 0x4CF) return 0x4C0;
    if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) && c % 2 == 1) return c - 1;
    if (c >= 0x4C1 && c <= 0x4CE && c % 2 == 0) return c - 1;
    return c;
  }
  return c;
}

// Maps every well-formed character; bytes that are not well-formed UTF-8
// pass through unchanged.
template <class F>
std::string map_chars(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Step st = decode_at(s, i);
    if (st.len == 0) {
      out.append(s.substr(i, st.bad_len));
      i += st.bad_len;
      continue;
    }
    // f must keep ASCII within ASCII for this cast to hold, as both mappers do. Other characters
    // are encoded anew because the length can change: U+0130 has two bytes, its lower case one.
    if (st.len == 1) {
      out.push_back(static_cast<char>(f(st.cp)));
    } else {
      append_utf8(out, f(st.cp));
    }
    i += st.len;
  }
  return out;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, so the zero-width space does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into the caller's bytes and must not outlive them. A malformed byte ends
// the trimming.
std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Step st = decode_at(s, i);
    if (st.len == 0 || !is_unicode_whitespace(st.cp)) break;
    i += st.len;
  }
  return s.substr(i);
}

// Drops one whole character per round; length 0 ends the loop both for an empty view and for a
// last character that is not white space.
std::string_view trim_end(std::string_view s) {
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string remove_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Step st = decode_at(s, i);
    // Malformed bytes are kept, not taken for white space.
    size_t n = st.len ? st.len : st.bad_len;
    if (!(st.len && is_unicode_whitespace(st.cp))) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Step st = decode_at(s, i);
    if (st.len == 0) return false;
    i += st.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Step st = decode_at(s, i);
    if (st.len == 0) {
      // One mark per maximal subpart: "a", E2 82, "b" becomes a, one U+FFFD, b.
      out.append(kReplacement);
      i += st.bad_len;
    } else {
      out.append(s.substr(i, st.len));
      i += st.len;
    }
  }
  return out;
}

// Needs i < s.size() and always moves i forward. A returned U+FFFD may also be a real one in the
// text.
char32_t next_code_point(std::string_view s, size_t& i) {
  Step st = decode_at(s, i);
  if (st.len == 0) {
    i += st.bad_len;
    return 0xFFFD;
  }
  i += st.len;
  return st.cp;
}

// Works on bytes; those of multi-byte characters lie outside A to Z and stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string unicode_lower(std::string_view s) { return map_chars(s, to_lower_cp); }
std::string unicode_upper(std::string_view s) { return map_chars(s, to_upper_cp); }

// Prefix "job" at 5000 ms with the word 42 gives "job-5000-42". Ids with one prefix made in the
// same millisecond differ only by the random word.
std::string make_id(std::string_view prefix, const Clock& clock, Random& random) {
  return fmt::format("{}-{}-{}", prefix, clock.unix_millis(), random.next_u32());
}

std::string os_error_text(int n) {
  char buf[256];
  // The GNU strerror_r: answers a pointer to the text (maybe a static one).
  const char* text = strerror_r(n, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, n);
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  // One plus sign is accepted; "+" alone, an empty string, a minus sign or a space gives nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With max 255, "256" fails at the 6, as 25 >
    // (255 - 6) / 10 = 24, while "255" passes with 25 > 25 false.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A line feed becomes the four characters \x0a, so it cannot split a log line. A backslash is not
// escaped, so the output cannot be turned back reliably.
std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, UTF-8 bytes would be negative and fall under the 0x20 test without
    // this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      out += fmt::format("\\x{:02x}", b);
    else
      out += c;
  }
  return out;
}

}  // namespace fw
