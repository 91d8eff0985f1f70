// The upload receiver: a phone POSTs one multipart part, which is streamed
// straight into a new file in the save folder.
#include "lan/upload.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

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

}  // namespace

void handle_upload(const fw::AppHandle& app, Connection& conn, const HttpRequest& req) {
  const auto cfg = config::load_config(app);
  const std::string code = get_header(req.headers, "x-pair-code").value_or("");
  const std::string ip = conn.peer_ip_text();

  // The body ends with its chunked coding, else after its declared length,
  // else when the phone closes its sending side.
  const bool chunked =
      fw::ascii_lower(get_header(req.headers, "transfer-encoding").value_or("")).find("chunked") != std::string::npos;
  BodySource src([&conn](char* b, size_t c) { return conn.read_some(b, c); }, req.body_prefix, chunked,
                 declared_length(req.headers));

  auto boundary = multipart_boundary(get_header(req.headers, "content-type").value_or(""));
  if (!boundary) {
    peer_log(app, PeerLine::MalformedRequest, fw::log::Level::Error, "文件上传：无法解析 boundary");
    conn.bound_refusal_drain();
    char sink[kHeaderRead];
    while (src.read(sink, sizeof sink) > 0) {
    }
    conn.write_all(reply_empty(400));
    return;
  }

  const auto admission = admit_pair_code(app, GateRoute::Upload, ip, code, cfg.pair_code);
  if (admission != Admission::Accepted) {
    conn.bound_refusal_drain();
    drain_multipart(src, {}, *boundary);
    conn.write_all(admission == Admission::Refused ? reply_json(403, R"({"ok":false,"error":"forbidden"})")
                                                   : reply_empty(429));
    return;
  }
  // From here on every read waits its own time, however long the file.
  if (!conn.trust()) return;  // closed meanwhile to make room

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
  std::string_view first_content = std::string_view(held).substr(header_end + 4);

  auto folder = upload_save_folder(app, cfg);
  auto created = std::holds_alternative<CreateFailure>(folder)
                     ? std::variant<CreatedFile, CreateFailure>(std::get<CreateFailure>(std::move(folder)))
                     : create_upload_file(std::get<std::filesystem::path>(folder), up.name);
  if (auto* f = std::get_if<CreateFailure>(&created)) {
    std::string reply;
    if (f->save_place) {
      fw::log::error(kLogTarget, "文件上传：解析保存路径失败: {}", fw::log_safe(f->text));
      reply = failure_reply(f->text);
    } else {
      fw::log::error(kLogTarget, "文件上传：创建文件失败: {}", fw::log_safe(f->text));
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
  register_incoming_transfer(app, up.id, flag);
  auto last_report = app.clock().mono_now();
  up.emit_progress("receiving", 0);

  DelimiterScanner scan(closing_delimiter(*boundary), first_content, kContentRead);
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
      if (now - last_report >= kProgressSpacing) {
        up.emit_progress("receiving", written);
        last_report = now;
      }
      auto room = scan.space();
      long n = src.read(room.data(), room.size());
      if (n <= 0) {
        end = End::EarlyClose;
        break;
      }
      scan.commit(static_cast<size_t>(n));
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

  std::error_code ignored;
  switch (end) {
    case End::Success: {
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
      notify::handle_incoming_message(app, fmt::format("file-{}", std::max<int64_t>(0, app.clock().unix_millis())),
                                      "文件接收完成", fmt::format("{} ({})", up.name, format_size(written)),
                                      "pelno-file", std::max<int64_t>(0, app.clock().unix_seconds()));
      up.emit_progress("completed", written);
      append_transfer_history(app, up.name, written, ip, "incoming", "completed", up.path_text);
      conn.write_all(saved_reply(up.path_text));
      return;
    }
    case End::EarlyClose: {
      std::filesystem::remove(file.path, ignored);
      fw::log::warn(kLogTarget, "文件上传未完成（连接中断），已删除半成品: {}", fw::log_safe(up.path_text));
      const std::string error = "传输中断（连接提前关闭）";
      up.emit_progress("failed", written, &error);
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

}  // namespace pelno::lan
