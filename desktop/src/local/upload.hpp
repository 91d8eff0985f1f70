#pragma once
// The multipart upload receiver and its streaming parts: the body source
// (which also undoes a chunked transfer coding), the closing-delimiter
// scanner, the part-header rules, the free-name search and `format_size`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "framework/app.hpp"
#include "local/http.hpp"

namespace desktop_lib::local {

// "{} B" below 1024, else KB and MB with one decimal, GB with two.
std::string format_size(uint64_t bytes);

// A received pairing code for the refusal line: cut to 64 bytes (without
// splitting a UTF-8 sequence, "…" marking the cut) and quoted.
std::string received_code_for_log(std::string_view code);

// The boundary parameter of a content type, unquoted; nothing when absent.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Form-data decoding: "+" becomes a blank, "%XX" the byte it encodes,
// then the bytes are read as UTF-8 (invalid sequences become U+FFFD).
std::string form_decode(std::string_view text);

// The upload name given by a part header block: the file name of the
// first content-disposition line that has one, decoded, reduced to its last
// path component; "unnamed_file" when there is none.
std::string upload_name_from_part_headers(std::string_view block);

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

// The request body as the receiver reads it: the bytes that came with the
// head, then the connection; decoded when the body is chunked.
class BodySource {
 public:
  using RawRead = std::function<long(char* buf, size_t cap)>;  // >0, 0 closed, -1 failed
  BodySource(RawRead raw, std::string prefix, bool chunked);
  // Bytes of the body (at most `cap`): >0, 0 at its end, -1 on failure.
  long read(char* buf, size_t cap);

 private:
  RawRead raw_;
  std::string prefix_;
  size_t prefix_pos_ = 0;
  bool chunked_;
  ChunkedDecoder decoder_;
};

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
void drain_multipart(Connection& conn, const std::string& held, const std::string& boundary);

// The save folder: `file_save_dir`, else the Downloads folder joined with
// "Pelno" (the current folder, then ".", when Downloads is unknown).
std::filesystem::path upload_save_folder(const fw::AppHandle& app, const config::AppConfig& cfg);

struct CreatedFile {
  int fd = -1;
  std::filesystem::path path;
};
struct CreateFailure {
  bool save_place = false;  // folder or name search (else the file itself)
  std::string text;         // "创建目录失败: …", "文件名冲突过多", or the system's text
};
// Makes the folder and creates the first free form of `name` in it
// ("name", "stem_1.ext" … "stem_998.ext"), exclusively, mode 0644.
std::variant<CreatedFile, CreateFailure> create_upload_file(const std::filesystem::path& folder,
                                                            const std::string& name);

}  // namespace desktop_lib::local
