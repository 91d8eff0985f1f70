// The upload receiver: a phone POSTs one multipart part, which is streamed
// straight into a new file in the save folder.
#include "local/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "framework/log.hpp"
#include "framework/text.hpp"
#include "local/history.hpp"
#include "local/last_peer.hpp"
#include "local/lockout.hpp"
#include "local/peers.hpp"
#include "local/transfers.hpp"
#include "notify/notify.hpp"

namespace desktop_lib::local {

namespace {

constexpr size_t kHeaderRead = 8192;
// Bound on the bytes collected while the end of the part headers is still being looked for.
constexpr size_t kHeaderLimit = 65536;
constexpr size_t kContentRead = 65536;
constexpr auto kProgressSpacing = std::chrono::milliseconds(100);
// Last suffix tried for a taken name, so with the plain name 999 candidates are checked.
constexpr int kLastNumberTried = 998;

// For the boundary "abc" this is CR LF followed by "--abc--". The leading CR LF belongs to the
// delimiter and so does not end up in the file. Searching for the closing form means that
// everything up to it counts as content of the one part.
std::string closing_delimiter(const std::string& boundary) { return "\r\n--" + boundary + "--"; }

// The prefix must be given in lower case, as only s is lowered.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && fw::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON reply body written by the JSON writer (invalid UTF-8 replaced).
std::string json_text(const fw::Json& j) { return j.dump(-1, ' ', false, fw::Json::error_handler_t::replace); }

std::string saved_reply(const std::string& path) {
  fw::Json j = fw::Json::object();
  j["ok"] = true;
  j["savedPath"] = path;
  return reply_json(200, json_text(j));
}

std::string failure_reply(const std::string& text) {
  fw::Json j = fw::Json::object();
  j["ok"] = false;
  j["error"] = text;
  return reply_json(500, json_text(j));
}

// 0 when all bytes went out, else the error number.
int write_fully(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress is reported as an I/O error, because retrying it could loop
    // forever.
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Splits a name into stem and extension the way file names are usually
// split: no extension without a dot past the first character.
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
  // These names denote directories that exist already, so create_upload_file passes over its first
  // candidate and saves the upload as "file_1".
  if (name.empty() || name == "." || name == "..") return {"file", ""};
  auto dot = name.rfind('.');
  // ".profile" stays whole, while "a.tar.gz" splits below into "a.tar" and "gz".
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool exists_at(const std::filesystem::path& p) {
  struct stat st;
  // lstat also sees a symbolic link whose target is missing, so such a name counts as taken. Any
  // error counts as absent; the open that follows then reports the real reason.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string format_size(uint64_t bytes) {
  // Steps of 1024: 1536 bytes give "1.5 KB".
  constexpr uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (bytes < kKb) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  if (bytes < kMb) return fmt::format("{:.1f} KB", v / static_cast<double>(kKb));
  if (bytes < kGb) return fmt::format("{:.1f} MB", v / static_cast<double>(kMb));
  return fmt::format("{:.2f} GB", v / static_cast<double>(kGb));
}

// Makes a code sent by a phone fit for one log line: long text is cut, and the JSON writer quotes
// it and escapes control characters such as line breaks.
std::string received_code_for_log(std::string_view code) {
  constexpr size_t kLimit = 64;
  std::string cut(code);
  if (cut.size() > kLimit) {
    // Steps back to the start of a UTF-8 character. If a three-byte character begins at byte 63,
    // byte 64 is a continuation byte, so end moves to 63 and the whole character is left out.
    size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut = cut.substr(0, end) + "…";
  }
  return json_text(fw::Json(cut));
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  size_t start = 0;
  // Looks at the pieces between semicolons: 'multipart/form-data; boundary="abc"' yields abc.
  // After the last piece start is size + 1, which ends the loop.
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

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" becomes 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after
      // it is kept as it stands.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repaired after the whole text is decoded, since one UTF-8 character can be spread over several
  // escapes.
  return fw::utf8_lossy(bytes);
}

// Takes the name from the first Content-Disposition line that has "filename=", and falls back to
// "unnamed_file" when there is none or its quote is not closed. The result can still be empty or
// "..", which create_upload_file copes with.
std::string upload_name_from_part_headers(std::string_view block) {
  std::string text = fw::utf8_lossy(block);
  std::string_view rest = text;
  std::optional<std::string> found;
  while (!found) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lower = fw::ascii_lower(line);
    // Lowering ASCII letters keeps the length, so a position found in lower is valid in line as
    // well.
    auto at = lower.find("filename=");
    if (lower.rfind("content-disposition", 0) == 0 && at != std::string::npos) {
      std::string_view value = fw::trim(line.substr(at + 9));
      if (!value.empty() && value.front() == '"') {
        auto close = value.find('"', 1);
        if (close == std::string_view::npos) return "unnamed_file";
        found = std::string(value.substr(1, close - 1));
      } else {
        // An unquoted value ends at the next semicolon or at the end of the line.
        found = std::string(fw::trim(value.substr(0, value.find(';'))));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!found) return "unnamed_file";
  // Decoding has to come before the cut: "..%2Fx" turns into "../x" and then "x", whereas cutting
  // first would let the decoded slash through.
  std::string name = form_decode(*found);
  auto cut = name.find_last_of("/\\:");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// ---------------------------------------------------------------- chunked coding

long ChunkedDecoder::decode(char* buf, size_t n) {
  constexpr size_t kLineLimit = 4096;
  constexpr size_t kTrailerLimit = 65536;
  // Decodes in place: i reads, out writes and never overtakes i. The state lives in members, so a
  // size line or line end may be split between two calls. The return value is the number of
  // content bytes now at the start of buf, 0 if the input held coding bytes alone, or -1 for a
  // broken coding.
  size_t out = 0;
  size_t i = 0;
  while (i < n) {
    char c = buf[i];
    switch (state_) {
      case State::Size: {
        int h = hex_value(c);
        if (h >= 0) {
          // Checked before the multiplication, which would otherwise wrap for a size of more than
          // 64 bits.
          if (remaining_ > (UINT64_MAX >> 4)) return -1;
          // "1a" is read as 1, then 1 * 16 + 10 = 26.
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
      // Chunk extensions are skipped, but their length is bounded so that a line without an end
      // cannot go on forever.
      case State::Ext:
        if (c == '\r') state_ = State::SizeLf;
        else if (++line_bytes_ > kLineLimit) return -1;
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return -1;
        have_digit_ = false;
        // A chunk of size 0 ends the content; trailer lines may follow. After any other chunk,
        // Data counts remaining_ down to 0, so the next size starts from zero.
        if (remaining_ == 0) {
          state_ = State::TrailerStart;
          line_bytes_ = 0;
        } else {
          state_ = State::Data;
        }
        ++i;
        break;
      case State::Data: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, n - i));
        // Closes the gap left by coding bytes; the ranges may overlap, hence memmove.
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
        // A CR at the start of a line means the empty line that ends the trailers; anything else
        // begins a trailer line to skip.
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
      case State::Done:
        // Bytes after the end of the coding are ignored.
        return static_cast<long>(out);
    }
  }
  return static_cast<long>(out);
}

BodySource::BodySource(RawRead raw, std::string prefix, bool chunked)
    : raw_(std::move(raw)), prefix_(std::move(prefix)), chunked_(chunked) {}

// Delivers the bytes that came in with the request head first, then those of the connection, with
// the chunked coding removed if there is one. 0 means the end and -1 a failure.
long BodySource::read(char* buf, size_t cap) {
  if (cap == 0) return 0;
  for (;;) {
    // Without this test a finished body would cause another read, which could wait on a connection
    // the peer keeps open.
    if (chunked_ && decoder_.done()) return 0;
    long n;
    if (prefix_pos_ < prefix_.size()) {
      size_t take = std::min(cap, prefix_.size() - prefix_pos_);
      std::memcpy(buf, prefix_.data() + prefix_pos_, take);
      prefix_pos_ += take;
      // Frees the used prefix; with size and position both 0, later calls go to the raw read.
      if (prefix_pos_ == prefix_.size()) std::string().swap(prefix_), prefix_pos_ = 0;
      n = static_cast<long>(take);
    } else {
      n = raw_(buf, cap);
    }
    if (n <= 0 || !chunked_) return n;
    // A read such as "5\r\n" decodes to no content at all. Returning that 0 would look like the
    // end, so the loop reads on.
    long d = decoder_.decode(buf, static_cast<size_t>(n));
    if (d != 0) return d;  // data, or -1 for a broken coding
  }
}

// ---------------------------------------------------------------- delimiter scanner

DelimiterScanner::DelimiterScanner(std::string delimiter, std::string_view initial, size_t read_size)
    : delim_(std::move(delimiter)), read_size_(read_size) {
  // Once output is released, at most a delimiter's length stays behind, so this size leaves room
  // for a full read each time. With a 40-byte delimiter and reads of 65536 the buffer has 65576
  // bytes, unless the initial data is longer.
  buf_.resize(std::max(initial.size(), delim_.size()) + read_size_);
  if (!initial.empty()) std::memcpy(buf_.data(), initial.data(), initial.size());
  held_ = initial.size();
}

// Returns content known to lie before the delimiter. The calls go in a cycle: next, use of the
// view, space, read, commit. The view points into the buffer and is valid until space() moves the
// rest.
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
    // The last d bytes are held back because a delimiter may have begun in them. With 100 bytes
    // held and a delimiter of 10, 90 are handed out.
    handed_ = held_ - d;
    return {buf_.data(), handed_};
  }
  return {};
}

// Releases what next() handed out and moves the held-back tail to the front.
std::span<char> DelimiterScanner::space() {
  if (handed_ != 0) {
    std::memmove(buf_.data(), buf_.data() + handed_, held_ - handed_);
    held_ -= handed_;
    handed_ = 0;
  }
  size_t room = std::min(read_size_, buf_.size() - held_);
  return {buf_.data() + held_, room};
}

// n must not exceed the size of the span that space() returned.
void DelimiterScanner::commit(size_t n) { held_ += n; }

// Reads and drops the body up to the closing delimiter, a failure or the end of input. Refusals do
// this before they reply, as closing a TCP socket with unread input can reset the connection and
// lose the reply.
void drain_multipart(BodySource& src, std::string_view held, const std::string& boundary) {
  DelimiterScanner scan(closing_delimiter(boundary), held, kContentRead);
  for (;;) {
    bool found = false;
    (void)scan.next(found);
    // Tested before the first read: if held already contains the end, reading more would just wait
    // for the peer.
    if (found) return;
    auto room = scan.space();
    long n = src.read(room.data(), room.size());
    if (n <= 0) return;
    scan.commit(static_cast<size_t>(n));
  }
}

void drain_multipart(Connection& conn, const std::string& held, const std::string& boundary) {
  BodySource src([&conn](char* b, size_t c) { return conn.read_some(b, c); }, std::string(), false);
  drain_multipart(src, held, boundary);
}

// ---------------------------------------------------------------- save place

std::filesystem::path upload_save_folder(const fw::AppHandle& app, const config::AppConfig& cfg) {
  // The configured folder wins, then the downloads folder, then the working directory, and a
  // relative path if even that cannot be read.
  if (!cfg.file_save_dir.empty()) return std::filesystem::path(cfg.file_save_dir);
  const auto& downloads = app.paths().downloads_dir;
  if (!downloads.empty()) return downloads / "Pelno";
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd / "Pelno";
  return std::filesystem::path(".") / "Pelno";
}

std::variant<CreatedFile, CreateFailure> create_upload_file(const std::filesystem::path& folder,
                                                            const std::string& name) {
  // On success the caller owns the descriptor. In a failure, save_place tells handle_upload
  // whether the folder or name search failed, or the creation of the file itself.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return CreateFailure{true, fmt::format("创建目录失败: {}", fw::os_error_text(ec.value()))};
  // A name with a NUL byte cannot be a file name; it is never cut short.
  if (name.find('\0') != std::string::npos) return CreateFailure{false, fw::os_error_text(EINVAL)};

  auto [stem, ext] = stem_and_extension(name);
  std::filesystem::path candidate = folder / name;
  int counter = 1;
  for (;;) {
    if (!exists_at(candidate)) {
      // O_EXCL makes the check and the creation one step: if another thread or program takes the
      // name after exists_at, the open fails with EEXIST and the next number is tried.
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) return CreatedFile{fd, candidate};
      if (errno != EEXIST) return CreateFailure{false, fw::os_error_text(errno)};
    }
    if (counter > kLastNumberTried) return CreateFailure{true, "文件名冲突过多"};
    // A taken "photo.jpg" leads to "photo_1.jpg", a taken "notes" to "notes_1".
    candidate = folder / (ext.empty() ? fmt::format("{}_{}", stem, counter) : fmt::format("{}_{}.{}", stem, counter, ext));
    ++counter;
  }
}

// ---------------------------------------------------------------- the route

namespace {

// The facts that the progress events of one upload have in common. announced is the size the phone
// declared, 0 if absent or unreadable; it is reported but does not limit what is written.
struct Upload {
  fw::AppHandle app;
  std::string ip;
  std::string name;
  uint64_t announced = 0;
  std::string id;
  std::string path_text;

  fw::Json progress(const char* status, uint64_t sent, const std::string* error = nullptr) const {
    fw::Json j = fw::Json::object();
    j["id"] = id;
    j["filename"] = name;
    j["size"] = announced;
    j["sent"] = sent;
    j["status"] = status;
    j["direction"] = "incoming";
    j["source_ip"] = ip;
    if (error) j["error"] = *error;
    return j;
  }
  void emit_progress(const char* status, uint64_t sent, const std::string* error = nullptr) const {
    app.emit("file-transfer-progress", progress(status, sent, error));
  }
};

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
      // The blank line can be split between reads, so the last three bytes are searched again:
      // with 100 bytes held the next search starts at 97.
      searched = held.size() - 3;
    }
    long n = src.read(tmp, sizeof tmp);
    if (n <= 0) return false;
    held.append(tmp, static_cast<size_t>(n));
    if (held.size() > kHeaderLimit) return false;
  }
}

}  // namespace

void handle_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req) {
  const auto cfg = config::load_config(app);
  const std::string code = get_header(req.headers, "x-pair-code").value_or("");
  const std::string ip = conn.peer_ip_text();

  auto boundary = multipart_boundary(get_header(req.headers, "content-type").value_or(""));
  if (!boundary) {
    fw::log::error(kLogTarget, "文件上传：无法解析 boundary");
    // Without a boundary the end of the body cannot be recognized, so input is dropped until the
    // peer closes or a read fails.
    char sink[kHeaderRead];
    while (conn.read_some(sink, sizeof sink) > 0) {
    }
    conn.write_all(reply_empty(400));
    return;
  }

  const bool chunked =
      fw::ascii_lower(get_header(req.headers, "transfer-encoding").value_or("")).find("chunked") != std::string::npos;
  BodySource src([&conn](char* b, size_t c) { return conn.read_some(b, c); }, req.body_prefix, chunked);

  auto& failures = pair_failure_registry(app);
  // Checked before the code, so a locked address is refused even with the right one.
  if (failures.is_ip_locked(app.clock(), ip)) {
    fw::log::warn(kLogTarget, "IP {} 因多次配对码失败被锁定", ip);
    drain_multipart(src, {}, *boundary);
    conn.write_all(reply_empty(429));
    return;
  }
  if (!pair_code_accepted(code, cfg.pair_code)) {
    fw::log::warn(kLogTarget, "文件上传配对码不匹配，拒绝（收到: {}）", received_code_for_log(code));
    failures.record_pair_failure(app.clock(), ip);
    drain_multipart(src, {}, *boundary);
    conn.write_all(reply_json(403, R"({"ok":false,"error":"forbidden"})"));
    return;
  }
  // A correct code clears the earlier failures of this address.
  failures.reset_pair_failures(ip);

  Upload up;
  up.app = app;
  up.ip = ip;
  up.announced = fw::parse_unsigned(get_header(req.headers, "x-file-size").value_or("")).value_or(0);

  std::string held;
  size_t header_end = 0;
  if (!read_part_headers(src, held, header_end)) {
    fw::log::error(kLogTarget, "文件上传：未找到 part headers 结束符");
    drain_multipart(src, held, *boundary);
    conn.write_all(reply_empty(400));
    return;
  }
  up.name = upload_name_from_part_headers(std::string_view(held).substr(0, header_end));
  // Skips the four bytes of the blank line. This is a view into held, which must stay unchanged
  // until the scanner has copied it.
  std::string_view first_content = std::string_view(held).substr(header_end + 4);

  auto created = create_upload_file(upload_save_folder(app, cfg), up.name);
  if (auto* f = std::get_if<CreateFailure>(&created)) {
    std::string reply;
    if (f->save_place) {
      fw::log::error(kLogTarget, "文件上传：解析保存路径失败: {}", f->text);
      reply = failure_reply(f->text);
    } else {
      fw::log::error(kLogTarget, "文件上传：创建文件失败: {}", f->text);
      reply = failure_reply(fmt::format("创建文件失败: {}", f->text));
    }
    // The bytes already held may hold the end of the body.
    drain_multipart(src, first_content, *boundary);
    conn.write_all(reply);
    return;
  }
  auto file = std::get<CreatedFile>(std::move(created));
  up.path_text = fw::utf8_lossy(file.path.native());

  up.id = fw::make_id("in", app.clock(), app.random());
  auto flag = make_cancel_flag();
  // Registered before the first event, so the flag is in place by the time the page learns the id.
  register_incoming_transfer(app, up.id, flag);
  auto last_report = app.clock().mono_now();
  up.emit_progress("receiving", 0);

  DelimiterScanner scan(closing_delimiter(*boundary), first_content, kContentRead);
  // The scanner has its own copy of the first content now, so the header buffer can be freed.
  std::string().swap(held);
  uint64_t written = 0;
  enum class End { Success, EarlyClose, Cancel, WriteFailure } end;
  int write_errno = 0;

  if (flag->load()) {
    end = End::Cancel;
  } else {
    for (;;) {
      bool found = false;
      auto out = scan.next(found);
      // Handled before found is looked at, because the last piece of content comes back together
      // with found = true.
      if (!out.empty()) {
        write_errno = write_fully(file.fd, out.data(), out.size());
        if (write_errno != 0) {
          end = End::WriteFailure;
          break;
        }
        written += out.size();
      }
      if (found) {
        end = End::Success;
        break;
      }
      auto now = app.clock().mono_now();
      // At most one "receiving" event per 100 ms from this loop, however small the reads are.
      if (now - last_report >= kProgressSpacing) {
        up.emit_progress("receiving", written);
        last_report = now;
      }
      // Comes after the write, since space() overwrites the bytes that out refers to.
      auto room = scan.space();
      long n = src.read(room.data(), room.size());
      // Input ended or failed before the closing delimiter, so the file is incomplete whatever
      // size was announced.
      if (n <= 0) {
        end = End::EarlyClose;
        break;
      }
      scan.commit(static_cast<size_t>(n));
      // Polled after each read, so a cancel takes effect once the read in progress returns; the
      // bytes just read are not written.
      if (flag->load()) {
        end = End::Cancel;
        break;
      }
    }
  }

  // A failed close may mean lost data: it counts as a failed write.
  if (::close(file.fd) != 0 && end == End::Success) {
    write_errno = errno;
    end = End::WriteFailure;
  }
  unregister_incoming_transfer(app, up.id);

  // A half-written file that cannot be removed does not change the reply.
  std::error_code ignored;
  switch (end) {
    case End::Success: {
      // An unreadable peer address is empty and must not be recorded as a phone.
      if (!ip.empty()) {
        touch_last_peer(app, ip);
        app.emit("peer-connected", ip);
        on_mobile_seen(app, ip);
      }
      fw::log::info(kLogTarget, "文件接收成功: {} ({} bytes) 来自 {} -> {}", fw::log_safe(up.name), written, ip,
                    fw::log_safe(up.path_text));
      fw::Json received = fw::Json::object();
      received["filename"] = up.name;
      received["size"] = written;
      received["path"] = up.path_text;
      received["source_ip"] = ip;
      app.emit("file-received", received);
      // The clamp keeps the id and the time at 0 or above if the clock stands before 1970.
      notify::handle_incoming_message(app, fmt::format("file-{}", std::max<int64_t>(0, app.clock().unix_millis())),
                                      "文件接收完成", fmt::format("{} ({})", up.name, format_size(written)),
                                      "pelno-file", std::max<int64_t>(0, app.clock().unix_seconds()));
      up.emit_progress("completed", written);
      append_transfer_history(app, up.name, written, ip, "incoming", "completed", up.path_text);
      // Replies after the events and the history call, so the phone hears of success when the
      // desktop side has been told.
      conn.write_all(saved_reply(up.path_text));
      return;
    }
    case End::EarlyClose: {
      std::filesystem::remove(file.path, ignored);
      fw::log::warn(kLogTarget, "文件上传未完成（连接中断），已删除半成品: {}", fw::log_safe(up.path_text));
      const std::string error = "传输中断（连接提前关闭）";
      up.emit_progress("failed", written, &error);
      // Passes no path, as the partial file was removed above.
      append_transfer_history(app, up.name, written, ip, "incoming", "failed", std::nullopt);
      conn.write_all(reply_empty(400));
      return;
    }
    case End::Cancel:
      std::filesystem::remove(file.path, ignored);
      up.emit_progress("cancelled", written);
      conn.write_all(reply_empty(400));
      return;
    case End::WriteFailure: {
      std::string sys = fw::os_error_text(write_errno);
      fw::log::error(kLogTarget, "文件上传：写盘失败: {}", sys);
      std::filesystem::remove(file.path, ignored);
      const std::string error = fmt::format("写盘失败: {}", sys);
      up.emit_progress("failed", written, &error);
      conn.write_all(failure_reply(error));
      return;
    }
  }
}

}  // namespace desktop_lib::local
