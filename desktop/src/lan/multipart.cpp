// The multipart parts of an upload: boundary, part headers and the name
// they give, the closing-delimiter scanner and the drain.
#include "lan/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "fw/text.hpp"

namespace pelno::lan {

namespace {

constexpr size_t kHeaderRead = 8192;
constexpr size_t kHeaderLimit = 65536;
constexpr size_t kContentRead = 65536;

// Only `s` is lowered, so `prefix` must already be in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && fw::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

// The leading line break belongs to the delimiter, which keeps it out of the file's content:
// boundary "abc" gives the 9 bytes "\r\n--abc--".
std::string closing_delimiter(const std::string& boundary) { return "\r\n--" + boundary + "--"; }

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  size_t start = 0;
  while (start <= content_type.size()) {
    size_t end = content_type.find(';', start);
    if (end == std::string_view::npos) end = content_type.size();
    std::string_view piece = fw::trim(content_type.substr(start, end - start));
    if (starts_with_ci(piece, "boundary=")) {
      std::string_view b = piece.substr(9);
      while (!b.empty() && b.front() == '"') b.remove_prefix(1);
      while (!b.empty() && b.back() == '"') b.remove_suffix(1);
      return std::string(b);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Escapes are gathered as raw bytes and read as UTF-8 only at the end, because one character may
// span several: "%C3%A9" becomes "é". A '%' without two hex digits after it stays as it is.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return fw::utf8_lossy(bytes);
}

std::string upload_name_from_part_headers(std::string_view block) {
  std::string text = fw::utf8_lossy(block);
  std::string_view rest = text;
  std::optional<std::string> found;
  while (!found) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The offset found in the lowered copy is applied to the original line, so lowering must not
    // change the length.
    std::string lower = fw::ascii_lower(line);
    auto at = lower.find("filename=");
    if (lower.rfind("content-disposition", 0) == 0 && at != std::string::npos) {
      std::string_view value = fw::trim(line.substr(at + 9));
      if (!value.empty() && value.front() == '"') {
        auto close = value.find('"', 1);
        if (close == std::string_view::npos) return "unnamed_file";
        found = std::string(value.substr(1, close - 1));
      } else {
        found = std::string(fw::trim(value.substr(0, value.find(';'))));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!found) return "unnamed_file";
  std::string name = form_decode(*found);
  // Only the separators of folders: a colon is an ordinary character of a
  // file name here and on the phone.
  auto cut = name.find_last_of("/\\");
  // Cutting comes after decoding so that escaped separators count too: "a%2Fb.txt" becomes
  // "a/b.txt", then "b.txt". A name ending in a separator comes out empty.
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// `held` may already contain bytes read with the request head, so it is searched before the first
// read. On success `end` is where the blank line starts; content already read stays in `held` from
// end + 4.
bool read_part_headers(BodySource& src, std::string& held, size_t& end) {
  char tmp[kHeaderRead];
  size_t searched = 0;
  for (;;) {
    if (held.size() >= 4) {
      auto p = held.find("\r\n\r\n", searched);
      if (p != std::string::npos) {
        end = p;
        return true;
      }
      // The terminator may be split between reads, so the last three bytes are searched again:
      // with 10 held, the next search starts at 7.
      searched = held.size() - 3;
    }
    long n = src.read(tmp, sizeof tmp);
    if (n <= 0) return false;
    held.append(tmp, static_cast<size_t>(n));
    if (held.size() > kHeaderLimit) return false;
  }
}

DelimiterScanner::DelimiterScanner(std::string delimiter, std::string_view initial, size_t read_size)
    : delim_(std::move(delimiter)), read_size_(read_size) {
  // At most max(initial, delimiter) bytes are held when space() is called in turn, which leaves
  // room for a full read.
  buf_.resize(std::max(initial.size(), delim_.size()) + read_size_);
  if (!initial.empty()) std::memcpy(buf_.data(), initial.data(), initial.size());
  held_ = initial.size();
}

// Call order is next(), space(), a read, commit(). The returned view points into buf_ and is good
// only until space() moves the bytes.
std::string_view DelimiterScanner::next(bool& found) {
  found = false;
  const size_t d = delim_.size();
  if (handed_ != 0) return {};  // the last hand-out was not released yet
  if (held_ >= d) {
    const void* at = ::memmem(buf_.data(), held_, delim_.data(), d);
    if (at) {
      found = true;
      size_t p = static_cast<size_t>(static_cast<const char*>(at) - buf_.data());
      handed_ = held_;  // the delimiter and all after it are dropped
      return {buf_.data(), p};
    }
  }
  if (held_ > d) {
    // The last d bytes are held back since a delimiter may have begun there: with d = 9 and 100
    // held, 91 are handed out.
    handed_ = held_ - d;
    return {buf_.data(), handed_};
  }
  return {};
}

std::span<char> DelimiterScanner::space() {
  if (handed_ != 0) {
    // Source and target may overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + handed_, held_ - handed_);
    held_ -= handed_;
    handed_ = 0;
  }
  size_t room = std::min(read_size_, buf_.size() - held_);
  return {buf_.data() + held_, room};
}

// `n` must not exceed the size of the span space() gave.
void DelimiterScanner::commit(size_t n) { held_ += n; }

void drain_multipart(BodySource& src, std::string_view held, const std::string& boundary) {
  DelimiterScanner scan(closing_delimiter(boundary), held, kContentRead);
  for (;;) {
    bool found = false;
    (void)scan.next(found);
    // Checked before reading, as the delimiter may already be in `held` and a further read could
    // wait for bytes that never come.
    if (found) return;
    auto room = scan.space();
    long n = src.read(room.data(), room.size());
    if (n <= 0) return;
    scan.commit(static_cast<size_t>(n));
  }
}

}  // namespace pelno::lan
