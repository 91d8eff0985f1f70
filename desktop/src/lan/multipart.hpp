#pragma once
// The multipart side of an upload: the boundary of the content type, the
// part headers with the file name they give, and the scanner that finds
// the closing delimiter in a stream of reads.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lan/chunked.hpp"

namespace pelno::lan {

// The boundary parameter of a content type, unquoted; nothing when absent.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// "\r\n--{boundary}--": the end of the one part the receiver takes.
std::string closing_delimiter(const std::string& boundary);

// Form-data decoding: "+" becomes a blank, "%XX" the byte it encodes,
// then the bytes are read as UTF-8 (invalid sequences become U+FFFD).
std::string form_decode(std::string_view text);

// The upload name given by a part header block: the file name of the
// first content-disposition line that has one, decoded, reduced to its last
// path component; "unnamed_file" when there is none.
std::string upload_name_from_part_headers(std::string_view block);

// Reads the part headers into `held` (which may already hold the first
// bytes) in reads of 8192 bytes until "\r\n\r\n"; `end` is where it starts.
// False when the body ends first or more than 65,536 bytes are held.
bool read_part_headers(BodySource& src, std::string& held, size_t& end);

// Finds the closing delimiter in a stream of reads with one fixed buffer:
// it hands out every held byte that cannot begin the delimiter and keeps at
// most the delimiter's length between reads.
class DelimiterScanner {
 public:
  DelimiterScanner(std::string delimiter, std::string_view initial, size_t read_size = 65536);
  // Content that may be written now (valid until `space`); `found` tells
  // whether the delimiter ended it.
  std::string_view next(bool& found);
  // Room for the next read; `commit` the bytes that arrived there.
  std::span<char> space();
  void commit(size_t n);
  size_t held() const { return held_ - handed_; }

 private:
  std::string delim_;
  size_t read_size_;
  std::vector<char> buf_;
  size_t held_ = 0;
  size_t handed_ = 0;
};

// Reads and discards body bytes until the closing delimiter "\r\n--{}--"
// has been seen, starting with `held`, or until the source ends or fails.
void drain_multipart(BodySource& src, std::string_view held, const std::string& boundary);

}  // namespace pelno::lan
