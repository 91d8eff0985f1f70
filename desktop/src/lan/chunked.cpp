// The chunked transfer coding and the body source of uploads.
#include "lan/chunked.hpp"

#include <algorithm>
#include <cstring>

namespace pelno::lan {

// The state lives in members, so a read may end anywhere, even inside a size line. Data only moves
// forward in the buffer because `out` never passes `i`. A result of 0 means the bytes were all
// coding and no data.
long ChunkedDecoder::decode(char* buf, size_t n) {
  constexpr size_t kLineLimit = 4096;
  constexpr size_t kTrailerLimit = 65536;
  size_t out = 0;
  size_t i = 0;
  while (i < n) {
    char c = buf[i];
    switch (state_) {
      case State::Size: {
        int h = hex_digit_value(c);
        if (h >= 0) {
          // Checked before the multiplication: the largest value let through, 2^60 - 1, still fits
          // 64 bits after one more digit.
          if (remaining_ > (UINT64_MAX >> 4)) return -1;
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(h);
          have_digit_ = true;
        } else if (!have_digit_) {
          return -1;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Ext;
          line_bytes_ = 0;
        } else {
          return -1;
        }
        ++i;
        break;
      }
      case State::Ext:
        if (c == '\r')
          state_ = State::SizeLf;
        else if (++line_bytes_ > kLineLimit)
          return -1;
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return -1;
        have_digit_ = false;
        // A size of zero marks the last chunk; only the trailer follows.
        if (remaining_ == 0) {
          state_ = State::TrailerStart;
          line_bytes_ = 0;
        } else {
          state_ = State::Data;
        }
        ++i;
        break;
      case State::Data: {
        // A chunk may go on past this read; the rest stays in remaining_ for the next call.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, n - i));
        if (out != i) std::memmove(buf + out, buf + i, take);
        out += take;
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return -1;
        state_ = State::DataLf;
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return -1;
        state_ = State::Size;
        ++i;
        break;
      case State::TrailerStart:
        // A CR at the start of a line is the empty line that ends the trailer. line_bytes_ is not
        // reset between lines, so the limit covers the whole trailer.
        state_ = c == '\r' ? State::TrailerLf : State::TrailerLine;
        if (++line_bytes_ > kTrailerLimit) return -1;
        ++i;
        break;
      case State::TrailerLine:
        if (c == '\n') state_ = State::TrailerStart;
        if (++line_bytes_ > kTrailerLimit) return -1;
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n') return -1;
        state_ = State::Done;
        ++i;
        break;
      // Bytes behind the end of the coding are not counted as data.
      case State::Done: return static_cast<long>(out);
    }
  }
  return static_cast<long>(out);
}

// For a chunked body the declared length is ignored, since the coding marks its own end.
BodySource::BodySource(RawRead raw, std::string prefix, bool chunked, std::optional<uint64_t> declared)
    : raw_(std::move(raw)), prefix_(std::move(prefix)), chunked_(chunked), left_(chunked ? std::nullopt : declared) {}

long BodySource::read_raw(char* buf, size_t cap) {
  if (prefix_pos_ >= prefix_.size()) return raw_(buf, cap);
  size_t take = std::min(cap, prefix_.size() - prefix_pos_);
  std::memcpy(buf, prefix_.data() + prefix_pos_, take);
  prefix_pos_ += take;
  // The swap releases the prefix's memory; later reads go straight to the connection.
  if (prefix_pos_ == prefix_.size()) std::string().swap(prefix_), prefix_pos_ = 0;
  return static_cast<long>(take);
}

long BodySource::read(char* buf, size_t cap) {
  if (cap == 0) return 0;
  if (left_) {
    if (*left_ == 0) return 0;
    // Keeps the read from taking bytes beyond the declared length.
    if (cap > *left_) cap = static_cast<size_t>(*left_);
    long n = read_raw(buf, cap);
    if (n > 0) *left_ -= static_cast<uint64_t>(n);
    return n;
  }
  for (;;) {
    // Tested before reading, as a connection that stays open could block here after the last
    // chunk.
    if (chunked_ && decoder_.done()) return 0;
    long n = read_raw(buf, cap);
    if (n <= 0 || !chunked_) return n;
    long d = decoder_.decode(buf, static_cast<size_t>(n));
    // A read of "5\r\n" alone decodes to 0 bytes, which the caller would take for the end, so read
    // on instead.
    if (d != 0) return d;  // data, or -1 for a broken coding
  }
}

}  // namespace pelno::lan
