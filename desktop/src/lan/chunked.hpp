#pragma once
// The body of an upload as the receiver reads it: the bytes that came with
// the head, then the connection, with a chunked transfer coding undone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelno::lan {

// The value of one hexadecimal digit, -1 for any other character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes "Transfer-Encoding: chunked" in place, a read at a time.
class ChunkedDecoder {
 public:
  // Decodes `n` raw bytes of `buf`, moving the data bytes to its front:
  // their count, or -1 when the coding is broken.
  long decode(char* buf, size_t n);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Ext, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, Done };
  State state_ = State::Size;
  uint64_t remaining_ = 0;
  bool have_digit_ = false;
  size_t line_bytes_ = 0;
};

// The request body: the bytes that came with the head, then the raw reads;
// decoded when the body is chunked. A body that is not chunked ends after
// its declared length, when it has one: what the connection carries beyond
// it is not read.
class BodySource {
 public:
  using RawRead = std::function<long(char* buf, size_t cap)>;  // >0, 0 closed, -1 failed
  BodySource(RawRead raw, std::string prefix, bool chunked, std::optional<uint64_t> declared = std::nullopt);
  // Bytes of the body (at most `cap`): >0, 0 at its end, -1 on failure.
  long read(char* buf, size_t cap);

 private:
  // The bytes that came with the head, then the connection's.
  long read_raw(char* buf, size_t cap);

  RawRead raw_;
  std::string prefix_;
  size_t prefix_pos_ = 0;
  bool chunked_;
  ChunkedDecoder decoder_;
  std::optional<uint64_t> left_;  // bytes of a declared length still to come
};

}  // namespace pelno::lan
