// The upload receiver: a phone POSTs one multipart part, which is streamed
// straight into a new file in the save folder.
#include "lan/upload.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include "fw/log.hpp"
#include "fw/text.hpp"
#include "lan/chunked.hpp"
#include "lan/history.hpp"
#include "lan/http.hpp"
#include "lan/last_peer.hpp"
#include "lan/log_target.hpp"
#include "lan/multipart.hpp"
#include "lan/pairing_gate.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"
#include "lan/save_place.hpp"
#include "lan/transfers.hpp"
#include "notify/notify.hpp"

namespace pelno::lan {

namespace {

constexpr size_t kHeaderRead = 8192;
constexpr size_t kContentRead = 65536;
constexpr auto kProgressSpacing = std::chrono::milliseconds(100);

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
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

std::string format_size(uint64_t bytes) {
  constexpr uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (bytes < kKb) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  if (bytes < kMb) return fmt::format("{:.1f} KB", v / static_cast<double>(kKb));
  if (bytes < kGb) return fmt::format("{:.1f} MB", v / static_cast<double>(kMb));
  return fmt::format("{:.2f} GB", v / static_cast<double>(kGb));
}

namespace {

// The body as the upload reads it: it ends with its chunked coding, else
// after its declared length, else when the phone closes its sending side.
BodySource upload_body(Connection& conn, const HttpRequest& req) {
  const bool chunked =
      fw::ascii_lower(get_header(req.headers, "transfer-encoding").value_or("")).find("chunked") != std::string::npos;
  return BodySource([&conn](char* b, size_t c) { return conn.read_some(b, c); }, req.body_prefix, chunked,
                    declared_length(req.headers));
}

// A body without a boundary cannot be scanned: it is read to its end
// within the refusal's bound, then answered 400.
void refuse_without_boundary(const fw::AppHandle& app, Connection& conn, BodySource& src) {
  peer_log(app, PeerLine::MalformedRequest, fw::log::Level::Error, "文件上传：无法解析 boundary");
  conn.bound_refusal_drain();
  char sink[kHeaderRead];
  while (src.read(sink, sizeof sink) > 0) {
  }
  conn.write_all(reply_empty(400));
}

// Whether the pairing gate lets the phone in. A phone that is not has its
// body drained within the refusal's bound and is answered 403 (wrong code)
// or 429 (locked out).
bool admit_sender(const fw::AppHandle& app, Connection& conn, BodySource& src, const std::string& boundary,
                  const std::string& ip, const std::string& code, const std::string& pair_code) {
  const auto admission = admit_pair_code(app, GateRoute::Upload, ip, code, pair_code);
  if (admission == Admission::Accepted) return true;
  conn.bound_refusal_drain();
  drain_multipart(src, {}, boundary);
  conn.write_all(admission == Admission::Refused ? reply_json(403, R"({"ok":false,"error":"forbidden"})")
                                                 : reply_empty(429));
  return false;
}

// The part's headers read: the upload's name, and the bytes held past
// them, which begin its content.
struct PartStart {
  std::string name;
  std::string held;
  size_t content_at = 0;

  std::string_view first_content() const { return std::string_view(held).substr(content_at); }
};

// Reads the part's headers; when they do not end, the body is drained and
// answered 400, and nothing is returned.
std::optional<PartStart> read_part_start(Connection& conn, BodySource& src, const std::string& boundary) {
  PartStart part;
  size_t header_end = 0;
  if (!read_part_headers(src, part.held, header_end)) {
    fw::log::error(kLogTarget, "文件上传：未找到 part headers 结束符");
    drain_multipart(src, part.held, boundary);
    conn.write_all(reply_empty(400));
    return std::nullopt;
  }
  part.name = upload_name_from_part_headers(std::string_view(part.held).substr(0, header_end));
  part.content_at = header_end + 4;
  return part;
}

// Creates the file the upload goes into, in the save folder. When the
// folder or the file cannot be had, the body is drained (the bytes already
// held may hold its end) and answered 500 with the failure's text, and
// nothing is returned.
std::optional<CreatedFile> create_target_file(const fw::AppHandle& app, const config::AppConfig& cfg, Connection& conn,
                                              BodySource& src, const PartStart& part, const std::string& boundary) {
  auto folder = upload_save_folder(app, cfg);
  auto created = std::holds_alternative<CreateFailure>(folder)
                     ? std::variant<CreatedFile, CreateFailure>(std::get<CreateFailure>(std::move(folder)))
                     : create_upload_file(std::get<std::filesystem::path>(folder), part.name);
  if (auto* file = std::get_if<CreatedFile>(&created)) return std::move(*file);
  const auto& f = std::get<CreateFailure>(created);
  std::string reply;
  if (f.save_place) {
    fw::log::error(kLogTarget, "文件上传：解析保存路径失败: {}", fw::log_safe(f.text));
    reply = failure_reply(f.text);
  } else {
    fw::log::error(kLogTarget, "文件上传：创建文件失败: {}", fw::log_safe(f.text));
    reply = failure_reply(fmt::format("创建文件失败: {}", f.text));
  }
  drain_multipart(src, part.first_content(), boundary);
  conn.write_all(reply);
  return std::nullopt;
}

// One upload being received: who sends it, what it is, where it goes.
struct Upload {
  fw::AppHandle app;
  std::string ip;
  std::string name;
  uint64_t announced = 0;
  std::string id;
  CreatedFile file;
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
  void remove_partial_file() const {
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
  }
};

// How the streaming of the content ended.
struct StreamOutcome {
  enum class End { Success, EarlyClose, Cancel, WriteFailure } end = End::Success;
  uint64_t written = 0;
  int write_errno = 0;  // with WriteFailure
};

// Streams the content into the file until the closing delimiter, reporting
// progress at most every 100 ms after the start `last_report`. Stops
// early when the body ends first, a write fails or the transfer is
// cancelled (also before the first byte).
StreamOutcome stream_content(const Upload& up, BodySource& src, DelimiterScanner& scan, const CancelFlag& flag,
                             fw::Clock::MonoTime last_report) {
  using End = StreamOutcome::End;
  StreamOutcome r;
  if (flag->load()) {
    r.end = End::Cancel;
    return r;
  }
  for (;;) {
    bool found = false;
    auto out = scan.next(found);
    if (!out.empty()) {
      r.write_errno = write_fully(up.file.fd, out.data(), out.size());
      if (r.write_errno != 0) {
        r.end = End::WriteFailure;
        return r;
      }
      r.written += out.size();
    }
    if (found) {
      r.end = End::Success;
      return r;
    }
    auto now = up.app.clock().mono_now();
    if (now - last_report >= kProgressSpacing) {
      up.emit_progress("receiving", r.written);
      last_report = now;
    }
    auto room = scan.space();
    long n = src.read(room.data(), room.size());
    if (n <= 0) {
      r.end = End::EarlyClose;
      return r;
    }
    scan.commit(static_cast<size_t>(n));
    if (flag->load()) {
      r.end = End::Cancel;
      return r;
    }
  }
}

// Closes the file. A failed close may mean lost data: after a complete
// stream it counts as a failed write.
void close_file(const Upload& up, StreamOutcome& r) {
  if (::close(up.file.fd) != 0 && r.end == StreamOutcome::End::Success) {
    r.write_errno = errno;
    r.end = StreamOutcome::End::WriteFailure;
  }
}

// The file is whole: the phone is seen, the page and the user are told,
// the history keeps it, and the phone gets the saved path.
void settle_received(const Upload& up, Connection& conn, uint64_t written) {
  const auto& app = up.app;
  if (!up.ip.empty()) {
    touch_last_peer(app, up.ip);
    app.emit("peer-connected", up.ip);
    on_mobile_seen(app, up.ip);
  }
  fw::log::info(kLogTarget, "文件接收成功: {} ({} bytes) 来自 {} -> {}", fw::log_safe(up.name), written, up.ip,
                fw::log_safe(up.path_text));
  fw::Json received = fw::Json::object();
  received["filename"] = up.name;
  received["size"] = written;
  received["path"] = up.path_text;
  received["source_ip"] = up.ip;
  app.emit("file-received", received);
  notify::handle_incoming_message(app, fmt::format("file-{}", std::max<int64_t>(0, app.clock().unix_millis())),
                                  "文件接收完成", fmt::format("{} ({})", up.name, format_size(written)), "pelno-file",
                                  std::max<int64_t>(0, app.clock().unix_seconds()));
  up.emit_progress("completed", written);
  append_transfer_history(up.app, up.name, written, up.ip, "incoming", "completed", up.path_text);
  conn.write_all(saved_reply(up.path_text));
}

// The body ended before the closing delimiter: the partial file goes, the
// failure is reported and kept in the history.
void settle_early_close(const Upload& up, Connection& conn, uint64_t written) {
  up.remove_partial_file();
  fw::log::warn(kLogTarget, "文件上传未完成（连接中断），已删除半成品: {}", fw::log_safe(up.path_text));
  const std::string error = "传输中断（连接提前关闭）";
  up.emit_progress("failed", written, &error);
  append_transfer_history(up.app, up.name, written, up.ip, "incoming", "failed", std::nullopt);
  conn.write_all(reply_empty(400));
}

// The user cancelled: the partial file goes; no history entry.
void settle_cancelled(const Upload& up, Connection& conn, uint64_t written) {
  up.remove_partial_file();
  up.emit_progress("cancelled", written);
  conn.write_all(reply_empty(400));
}

// A write (or the close) failed: the partial file goes and the phone gets
// the system's text; no history entry.
void settle_write_failure(const Upload& up, Connection& conn, uint64_t written, int write_errno) {
  std::string sys = fw::os_error_text(write_errno);
  fw::log::error(kLogTarget, "文件上传：写盘失败: {}", sys);
  up.remove_partial_file();
  const std::string error = fmt::format("写盘失败: {}", sys);
  up.emit_progress("failed", written, &error);
  conn.write_all(failure_reply(error));
}

void settle(const Upload& up, Connection& conn, const StreamOutcome& r) {
  switch (r.end) {
    case StreamOutcome::End::Success: return settle_received(up, conn, r.written);
    case StreamOutcome::End::EarlyClose: return settle_early_close(up, conn, r.written);
    case StreamOutcome::End::Cancel: return settle_cancelled(up, conn, r.written);
    case StreamOutcome::End::WriteFailure: return settle_write_failure(up, conn, r.written, r.write_errno);
  }
}

}  // namespace

void handle_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req) {
  const auto cfg = config::load_config(app);
  const std::string code = get_header(req.headers, "x-pair-code").value_or("");
  const std::string ip = conn.peer_ip_text();
  BodySource src = upload_body(conn, req);

  auto boundary = multipart_boundary(get_header(req.headers, "content-type").value_or(""));
  if (!boundary) {
    refuse_without_boundary(app, conn, src);
    return;
  }
  if (!admit_sender(app, conn, src, *boundary, ip, code, cfg.pair_code)) return;
  // From here on every read waits its own time, however long the file.
  if (!conn.trust()) return;  // closed meanwhile to make room

  const uint64_t announced = fw::parse_unsigned(get_header(req.headers, "x-file-size").value_or("")).value_or(0);
  auto part = read_part_start(conn, src, *boundary);
  if (!part) return;
  auto file = create_target_file(app, cfg, conn, src, *part, *boundary);
  if (!file) return;

  Upload up{app, ip, std::move(part->name), announced, fw::make_id("in", app.clock(), app.random()), std::move(*file),
            {}};
  up.path_text = fw::utf8_lossy(up.file.path.native());
  auto flag = make_cancel_flag();
  register_incoming_transfer(app, up.id, flag);
  const auto started = app.clock().mono_now();
  up.emit_progress("receiving", 0);

  DelimiterScanner scan(closing_delimiter(*boundary), part->first_content(), kContentRead);
  std::string().swap(part->held);
  auto outcome = stream_content(up, src, scan, flag, started);
  close_file(up, outcome);
  unregister_incoming_transfer(app, up.id);
  settle(up, conn, outcome);
}

}  // namespace pelno::lan
