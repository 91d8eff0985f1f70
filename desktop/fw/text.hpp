#pragma once
// Small text helpers shared by every unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw {
class Clock;
class Random;

// True for the code points of the Unicode White_Space property
// (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// UTF-8 aware trims by White_Space; bytes that are not valid UTF-8 are
// never removed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Removes every White_Space character.
std::string remove_whitespace(std::string_view s);

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Decodes `s` as UTF-8, putting U+FFFD for each invalid sequence.
std::string utf8_lossy(std::string_view s);
// The code point at byte `i` of `s` (i < s.size()), moving `i` past it; an
// invalid sequence gives U+FFFD, as utf8_lossy would put for it.
char32_t next_code_point(std::string_view s, size_t& i);

// ASCII-only case changes (bytes >= 0x80 untouched).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Full Unicode case mapping (GLib's, special casing included, so a
// character may become several); bytes that are not well-formed UTF-8
// pass through unchanged.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

// "{prefix}-{ms}-{u32}": prefix, milliseconds since the epoch, a random word.
std::string make_id(std::string_view prefix, const Clock& clock, Random& random);

// "{message} (os error {n})", the system's text for error number `n`.
std::string os_error_text(int n);

// An unsigned decimal number: digits only, one leading "+" allowed; nothing
// for anything else (empty, a sign, other characters, a value above `max`).
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max = UINT64_MAX);

// Peer text for a log line: control characters written as \xNN escapes and
// the Unicode line breaks U+0085, U+2028 and U+2029 as \uNNNN, so a
// received field cannot forge lines of its own.
std::string log_safe(std::string_view text);

}  // namespace fw
