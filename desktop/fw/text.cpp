#include "fw/text.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstring>

#include "fw/seams.hpp"

namespace fw {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of UTF-8 decoding at `i`: the code point and its length in
// bytes, or length 0 when the bytes there do not start a well-formed
// sequence. `bad_len` then tells how many bytes form the maximal subpart
// (the longest prefix of a well-formed sequence, at least one byte) that a
// lossy decoder replaces by one U+FFFD.
struct Step {
  char32_t cp = 0;
  size_t len = 0;
  size_t bad_len = 1;
};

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
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i + k]);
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

// Length of the White_Space character that ends `s`, or 0. A lead byte is
// never a continuation byte, so a matching suffix is always a whole
// character, whatever comes before it.
size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](size_t from_end) { return static_cast<unsigned char>(s[s.size() - from_end]); };
  if (at(1) < 0x80 && is_unicode_whitespace(at(1))) return 1;
  if (s.size() >= 2 && at(2) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() >= 3 && at(3) >= 0xE1 && at(3) <= 0xE3) {
    char32_t cp = (char32_t(at(3) & 0x0F) << 12) | (char32_t(at(2) & 0x3F) << 6) | (at(1) & 0x3F);
    bool cont = (at(2) & 0xC0) == 0x80 && (at(1) & 0xC0) == 0x80;
    if (cont && is_unicode_whitespace(cp)) return 3;
  }
  return 0;
}

// Maps the well-formed runs of `s` with GLib's full Unicode case mapping
// (special casing included: "ß" upper-cases to "SS", "ﬆ" to "ST"); bytes
// that are not well-formed UTF-8 pass through unchanged.
std::string map_case(std::string_view s, gchar* (*glib_map)(const gchar*, gssize)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size()) {
      Step st = decode_at(s, i);
      if (st.len == 0) break;
      i += st.len;
    }
    if (i > start) {
      gchar* mapped = glib_map(s.data() + start, static_cast<gssize>(i - start));
      out += mapped;
      g_free(mapped);
    }
    if (i < s.size()) {
      Step bad = decode_at(s, i);
      out.append(s.substr(i, bad.bad_len));
      i += bad.bad_len;
    }
  }
  return out;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Step st = decode_at(s, i);
    if (st.len == 0 || !is_unicode_whitespace(st.cp)) break;
    i += st.len;
  }
  return s.substr(i);
}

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
    // A run of valid sequences is taken over in one piece.
    const size_t start = i;
    Step st;
    while (i < s.size() && (st = decode_at(s, i)).len != 0) i += st.len;
    out.append(s.substr(start, i - start));
    if (i < s.size()) {
      out.append(kReplacement);
      i += st.bad_len;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view s, size_t& i) {
  Step st = decode_at(s, i);
  if (st.len == 0) {
    i += st.bad_len;
    return 0xFFFD;
  }
  i += st.len;
  return st.cp;
}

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

std::string unicode_lower(std::string_view s) { return map_case(s, g_utf8_strdown); }
std::string unicode_upper(std::string_view s) { return map_case(s, g_utf8_strup); }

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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
      continue;
    }
    // The line breaks of Unicode: NEXT LINE (C2 85), LINE SEPARATOR (E2 80
    // A8) and PARAGRAPH SEPARATOR (E2 80 A9), which some readers of the log
    // take as the end of a line.
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85")) {
      out += "\\u0085";
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace fw
