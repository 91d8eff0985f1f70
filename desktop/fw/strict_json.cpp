// A strict reader of one JSON document holding a record of text fields.
// Written by hand rather than on the general parser so that every fault
// (a duplicate key, a wrong type, trailing text) is refused with a text
// that says what and where.
#include "fw/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fw/commands.hpp"

namespace fw {

namespace {

// A field's value starts at depth 1 and each container around a value adds one. 128 nested arrays
// therefore pass only when the innermost is empty, since an element in it would be at depth 129.
// The limit also bounds the recursion of read_value, and with it the use of the stack.
constexpr int kMaxDepth = 128;
// A text quoted in an error is cut to this many bytes (the error may be
// logged, and the text is the peer's).
constexpr size_t kQuoteLimit = 64;

// Cuts `s` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // Byte `end` is the first one dropped. If it continues a sequence, the cut moves back to that
  // sequence's lead byte: a three-byte character at bytes 63 to 65 with a limit of 64 leaves 63
  // bytes of text. The ellipsis comes on top of the limit.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "…";
}

// Makes one forward pass, so a reader serves for one read: i_ is the next unread byte and never
// moves back. The helpers that read an item start at its first byte and on success leave i_ just
// past it; white space around it is the caller's to skip. The first fault ends the read, and the
// partly filled record is dropped.
class RecordReader {
 public:
  RecordReader(std::string_view s, const StrictRecordShape& shape) : s_(s), shape_(shape) {}

  Result<StrictRecord> read() {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    StrictRecord p(shape_.fields.size());
    if (peek() == '{') {
      PELNO_TRY(r, read_object(p));
    } else if (peek() == '[') {
      PELNO_TRY(r, read_array(p));
    } else {
      // The document is refused whatever this value is, but reading it first lets a syntax fault
      // be reported ahead of the wrong type.
      PELNO_TRY(v, read_value(0));
      if (v->is_string()) *v = cut_utf8(v->get<std::string>(), kQuoteLimit);
      return fail(invalid_type(*v, shape_.type_name));
    }
    skip_ws();
    if (!eof()) {
      // Steps over the offending byte so that the column is that byte's own: 4 for `{} x`.
      ++i_;
      return fail("trailing characters");
    }
    return p;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  // Needs eof() to be false.
  char peek() const { return s_[i_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  Error fail(std::string_view what) const {
    size_t line = 1;
    size_t line_start = 0;
    size_t end = std::min(i_, s_.size());
    for (size_t k = 0; k < end; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    return err(fmt::format("{} at line {} column {}", what, line, end - line_start));
  }

  // A field's value: a string, or null (or a whole number, when the shape
  // takes one) for the nullable field only.
  Result<void> read_field(StrictRecord& p, size_t field) {
    if (eof()) return fail("EOF while parsing a value");
    if (peek() == '"') {
      PELNO_TRY(str, read_string());
      p[field] = std::move(*str);
      return {};
    }
    const size_t start = i_;
    // Reads the whole value even if its type will be refused, because its end also marks the end
    // of the literal taken below.
    PELNO_TRY(v, read_value(1));
    if (shape_.nullable_field == field) {
      if (v->is_null()) {
        p[field].reset();
        return {};
      }
      // The number's own text: no rounding, whatever its size.
      const std::string_view literal = s_.substr(start, i_ - start);
      // read_number has already checked the grammar, so the lack of a point and an exponent is
      // enough to make the literal whole: `-12` is stored as written, while `1.0` and `1e3` are
      // refused.
      if (shape_.nullable_field_takes_whole_number && v->is_number() &&
          literal.find_first_of(".eE") == std::string_view::npos) {
        p[field] = std::string(literal);
        return {};
      }
    }
    return fail(invalid_type(*v, "a string"));
  }

  // Fields the object does not name keep the state the record was built with; their absence is no
  // error here.
  Result<void> read_object(StrictRecord& p) {
    ++i_;  // '{'
    std::vector<bool> seen(shape_.fields.size());
    skip_ws();
    if (!eof() && peek() == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      PELNO_TRY(key, read_string());
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++i_;
      skip_ws();
      size_t field = shape_.fields.size();
      for (size_t k = 0; k < shape_.fields.size(); ++k)
        if (shape_.fields[k] == *key) field = k;
      if (field < shape_.fields.size()) {
        if (seen[field]) return fail(fmt::format("duplicate field `{}`", shape_.fields[field]));
        seen[field] = true;
        if (auto r = read_field(p, field); !r) return r;
      } else {
        // An unknown key is ignored, even when repeated, but its value must still be valid JSON.
        auto v = skip_value(1);
        if (!v) return v;
      }
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        // Checked before the next round, which would otherwise report the brace as a key that is
        // not a string.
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

  // Elements fill the fields in the order of the shape. The array may stop early, leaving the
  // remaining fields as they were built; an element past the last field is refused before it is
  // read.
  Result<void> read_array(StrictRecord& p) {
    ++i_;  // '['
    skip_ws();
    if (!eof() && peek() == ']') {
      ++i_;
      return {};
    }
    for (size_t field = 0;; ++field) {
      skip_ws();
      if (field >= shape_.fields.size()) return fail("invalid length, expected fewer elements in array");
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
  Result<void> skip_value(int depth) {
    PELNO_TRY(v, read_value(depth));
    return {};
  }

  // Reads one value; objects and arrays are checked and skipped, and come
  // back as an empty map or sequence (enough to describe them).
  Result<Json> read_value(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    if (eof()) return fail("EOF while parsing a value");
    char c = peek();
    if (c == '"') {
      PELNO_TRY(str, read_string());
      return Json(std::move(*str));
    }
    if (c == '{') {
      ++i_;
      skip_ws();
      // The loop below demands a member on each round, so the empty object has to be taken first.
      if (!eof() && peek() == '}') {
        ++i_;
        return Json::object();
      }
      for (;;) {
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        PELNO_TRY(k, read_string());
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++i_;
        skip_ws();
        PELNO_TRY(r, skip_value(depth + 1));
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
          return Json::object();
        }
        return fail("expected `,` or `}`");
      }
    }
    if (c == '[') {
      ++i_;
      skip_ws();
      if (!eof() && peek() == ']') {
        ++i_;
        return Json::array();
      }
      for (;;) {
        skip_ws();
        PELNO_TRY(r, skip_value(depth + 1));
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
          return Json::array();
        }
        return fail("expected `,` or `]`");
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    for (auto [word, value] :
         {std::pair{std::string_view("true"), Json(true)}, std::pair{std::string_view("false"), Json(false)},
          std::pair{std::string_view("null"), Json()}}) {
      // What follows the word is not looked at: in an array, `nullx` reads as null and the
      // enclosing loop then refuses the `x`. Near the end of the text substr comes out shorter, so
      // `tru` matches nothing.
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return value;
      }
    }
    ++i_;
    return fail("expected value");
  }

  Result<Json> read_number() {
    size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
      return i_ > from;
    };
    if (peek() == '-') ++i_;
    if (eof()) return fail("EOF while parsing a value");
    // A leading zero stands alone: `01` ends after the 0, and an enclosing object or array then
    // refuses the 1 as a missing separator.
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
    auto v = Json::parse(s_.substr(start, i_ - start), nullptr, false);
    // The parser discards a well-formed number that overflows a double, such as `1e999` or a whole
    // number of 400 digits. The 0.0 keeps it a number, so read_field can still accept the whole
    // one by its literal text.
    if (v.is_discarded()) return Json(0.0);
    return v;
  }

  // Expects a code point that is no surrogate, which read_string ensures. The lead byte takes the
  // top bits and each further byte six more: 0x20AC becomes E2 82 AC.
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

  Result<char32_t> read_hex4() {
    if (i_ + 4 > s_.size()) {
      // Puts the reported position at the end of the input, where the missing digits should have
      // been.
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }

  // A string at '"'; the input is known to be well-formed UTF-8.
  Result<std::string> read_string() {
    ++i_;
    std::string out;
    for (;;) {
      if (eof()) return fail("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes of multi-byte UTF-8 sequences would be
      // negative there and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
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
          PELNO_TRY(hi, read_hex4());
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          // Surrogates have no UTF-8 form of their own, so a high half must be followed at once by
          // an escaped low half.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
            i_ += 2;
            PELNO_TRY(lo, read_hex4());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  // The text and the shape are the caller's and must outlive the reader; read_strict_record keeps
  // to this with a temporary that ends with the call.
  std::string_view s_;
  const StrictRecordShape& shape_;
  size_t i_ = 0;
};

}  // namespace

Result<StrictRecord> read_strict_record(std::string_view doc, const StrictRecordShape& shape) {
  return RecordReader(doc, shape).read();
}

}  // namespace fw
