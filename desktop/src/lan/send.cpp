// The outgoing send through the framework's curl handle. The body is pulled
// by curl from a small state machine (prefix, the file in 64 KiB reads,
// suffix); the transfer runs on a multi handle that this thread drives, so a
// cancel is seen within one poll period even while curl waits on the network.
#include "lan/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "fw/curl.hpp"
#include "fw/http_status.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "fw/fd.hpp"
#include "lan/history.hpp"
#include "lan/log_target.hpp"

namespace pelno::lan {

namespace {

// The result of open_for_send. The descriptor is owned here and closes with the struct, so it must
// outlive the transfer, which reads through a borrowed copy of the number.
struct OpenedFile {
  fw::UniqueFd fd;
  uint64_t size = 0;
  std::string error;  // the command's whole error text when not empty
};

// Opens first and then inspects the open descriptor, so the type and size belong to the very file
// that will be read. Failures come back in `error`; an early return closes the descriptor through
// its owner.
OpenedFile open_for_send(const std::string& path) {
  OpenedFile out;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.error = fmt::format("打开文件失败: {}", fw::os_error_text(errno));
    return out;
  }
  out.fd.reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.error = fmt::format("读取文件信息失败: {}", fw::os_error_text(errno));
    return out;
  }
  // A directory opens without error for reading, so it has to be refused here, with EISDIR; a
  // FIFO, socket or device gets EINVAL.
  if (!S_ISREG(st.st_mode)) {
    out.error = fmt::format("打开文件失败: {}", fw::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return out;
  }
  // The flag was only needed for the open; pull() treats every read error except EINTR as fatal,
  // so it relies on blocking reads.
  fw::set_nonblocking(fd, false);
  out.size = static_cast<uint64_t>(st.st_size);
  return out;
}

bool usable_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         fw::is_valid_utf8(name);
}

// Trailing slashes are dropped first: "/a/b.txt/" gives "b.txt". The path "/" leaves an empty last
// part and gives "unknown", as does a name that is not valid UTF-8.
std::string file_name_of(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!usable_file_name(last)) return "unknown";
  return std::string(last);
}

// The request body: prefix, the file's bytes (never more than announced), suffix.
struct BodyStream {
  std::string prefix;
  std::string suffix;
  // Borrowed from OpenedFile and never closed here; the descriptor's own offset is the position in
  // the file.
  int fd = -1;
  uint64_t remaining = 0;
  CancelFlag cancel;
  // Counts file bytes only, without prefix and suffix, so that reports compare directly with the
  // file size.
  std::atomic<uint64_t>* sent = nullptr;
  enum class Stage { Prefix, File, Suffix, End } stage = Stage::Prefix;
  // Offset into the prefix or suffix being copied; copy_out sets it back to 0 so that the next
  // text starts at its beginning.
  size_t pos = 0;
  std::string error;  // why the stream failed

  // Hands out one piece of `from` and moves to `next` once it is used up. With a prefix of 200
  // bytes and a `cap` of 150, the first call gives 150 bytes and the second gives 50 and changes
  // the stage.
  size_t copy_out(const std::string& from, char* buf, size_t cap, Stage next) {
    size_t n = std::min(cap, from.size() - pos);
    std::memcpy(buf, from.data() + pos, n);
    pos += n;
    if (pos == from.size()) {
      pos = 0;
      stage = next;
    }
    return n;
  }

  // The read callback of curl: a return of 0 means the end of the body, so 0 may be returned only
  // in the End stage. An abort leaves its reason in `error`, because curl itself reports just that
  // a callback stopped the transfer.
  size_t pull(char* buf, size_t cap) {
    if (cancel->load()) {
      error = "transfer cancelled";
      return CURL_READFUNC_ABORT;
    }
    for (;;) {
      switch (stage) {
        case Stage::Prefix: return copy_out(prefix, buf, cap, Stage::File);
        case Stage::File: {
          // Loops on to the suffix instead of returning 0, which would end the body early. An
          // empty file takes this way at once.
          if (remaining == 0) {
            stage = Stage::Suffix;
            break;
          }
          // Bounding by `remaining` keeps a file that grows during the send from exceeding the
          // announced length.
          size_t want = static_cast<size_t>(std::min<uint64_t>({remaining, cap, kSendChunk}));
          ssize_t n;
          do {
            n = ::read(fd, buf, want);
          } while (n < 0 && errno == EINTR);
          if (n < 0) {
            error = fw::os_error_text(errno);
            return CURL_READFUNC_ABORT;
          }
          // End of file with bytes still owed: the announced length can no longer be met, so the
          // send fails.
          if (n == 0) {
            error = "文件在发送过程中变短";
            return CURL_READFUNC_ABORT;
          }
          remaining -= static_cast<uint64_t>(n);
          sent->fetch_add(static_cast<uint64_t>(n));
          return static_cast<size_t>(n);
        }
        case Stage::Suffix: return copy_out(suffix, buf, cap, Stage::End);
        case Stage::End: return 0;
      }
    }
  }
};

struct Answer {
  const fw::CurlEasy* easy = nullptr;
  std::string body;       // a refusal's body, kept up to 64 KiB
  bool accepted = false;  // a 2xx status arrived; its body is not read
  // Returning less than was offered makes curl stop with a write error; send_file_to_mobile
  // accepts that error only when `accepted` is set.
  size_t take(std::string_view data) {
    const long status = easy->response_code();
    if (status >= 200 && status <= 299) {
      accepted = true;
      return 0;  // stop here: the answer's body is of no interest
    }
    // The surplus is dropped but still reported as taken, or curl would fail the transfer. With
    // 65000 bytes held, a piece of 1000 adds 536 and returns 1000.
    if (body.size() < 65536) body.append(data.substr(0, 65536 - body.size()));
    return data.size();
  }
};

// The "sending" reports while the body flows; stops for good once `done`.
struct ProgressReporter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ended = false;
  std::atomic<uint64_t> sent{0};

  void finish() {
    std::unique_lock lk(mu);
    done = true;
    cv.notify_all();
  }
  void wait_ended() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended; });
  }
};

}  // namespace

// Works on bytes, so "a b.txt" becomes "a%20b.txt" and each byte of a multi-byte character gets
// its own escape. The result has no quote or line break and can stand in both the quoted form
// field and a header line.
std::string encode_file_name(std::string_view name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() * 3);
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A given IP must match exactly and never falls back to another phone. Without one, the latest
// `last_seen` wins, and the later entry on a tie: 5, 9, 9 picks the third.
fw::Result<MobilePeer> choose_send_target(const std::vector<MobilePeer>& phones, const std::optional<std::string>& ip) {
  if (ip) {
    for (const auto& p : phones)
      if (p.ip == *ip) return p;
    return fw::err(fmt::format("未找到设备: {}", *ip));
  }
  if (phones.empty()) return fw::err("没有已配对的手机设备，请先确保手机 App 在同一 WiFi 下运行");
  const MobilePeer* best = &phones.front();
  for (const auto& p : phones)
    if (p.last_seen >= best->last_seen) best = &p;
  return *best;
}

std::string send_file_name(const std::string& file_path, const std::optional<std::string>& display_name) {
  if (display_name && usable_file_name(*display_name)) return *display_name;
  return file_name_of(file_path);
}

// Errors in choosing the phone or opening the file return before any event or history record. Once
// "sending" is out, each return stops the reporter, then emits one final status and records it.
fw::Result<void> send_file_to_mobile(const fw::AppHandle& app, const std::string& file_path,
                                     const std::optional<std::string>& target_ip, const std::string& id,
                                     const CancelFlag& cancel, const std::optional<std::string>& display_name) {
  const auto cfg = config::load_config(app);
  PELNO_TRY(target_r, choose_send_target(list_paired_mobiles(app), target_ip));
  const MobilePeer target = *target_r;

  auto opened =
      app.runtime().run_blocking([file_path] { return std::make_shared<OpenedFile>(open_for_send(file_path)); });
  if (!opened->error.empty()) return fw::err(opened->error);
  const uint64_t size = opened->size;
  const std::string filename = send_file_name(file_path, display_name);
  const std::string encoded = encode_file_name(filename);
  const SendSettings settings = app.state<SendSettings>();

  fw::Json base = fw::Json::object();
  base["id"] = id;
  base["filename"] = filename;
  base["size"] = size;
  auto payload = [base, ip = target.ip](const char* status, uint64_t sent, const std::string* error) {
    fw::Json j = base;
    j["sent"] = sent;
    j["status"] = status;
    j["direction"] = "outgoing";
    j["target"] = ip;
    if (error) j["error"] = *error;
    return j;
  };
  auto progress = [&](const char* status, uint64_t sent, const std::string* error) {
    app.emit("file-transfer-progress", payload(status, sent, error));
  };
  progress("sending", 0, nullptr);

  auto reporter = std::make_shared<ProgressReporter>();
  // The task holds the mutex except while waiting, so finish() cannot slip in between the check of
  // `done` and an emit. Captures are copies or shared, as the task runs apart from this function.
  app.runtime().spawn([app, reporter, period = settings.progress_period, payload, cancel] {
    std::unique_lock lk(reporter->mu);
    while (!reporter->done) {
      // Once cancelled, the next record is the final one.
      if (!cancel->load()) app.emit("file-transfer-progress", payload("sending", reporter->sent.load(), nullptr));
      reporter->cv.wait_for(lk, period, [&] { return reporter->done; });
    }
    reporter->ended = true;
    reporter->cv.notify_all();
  });
  // Every way out stops the reporter first, so no "sending" follows the end.
  auto stop_reporter = [&] {
    reporter->finish();
    reporter->wait_ended();
  };

  const std::string url = fmt::format("{}/upload", target.file_server);
  auto record = [&](const char* status) {
    append_transfer_history(app, filename, size, target.ip, "outgoing", status, file_path);
  };

  auto easy = std::make_unique<fw::CurlEasy>();
  auto multi = *easy ? std::make_unique<fw::CurlMulti>() : nullptr;
  if (!*easy || !multi || !*multi) {
    stop_reporter();
    const std::string error = fmt::format("创建 HTTP 客户端失败: {}", "curl handle could not be made");
    progress("failed", 0, &error);
    record("failed");
    return fw::err(error);
  }

  BodyStream body;
  body.prefix = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      kSendBoundary, encoded);
  body.suffix = fmt::format("\r\n--{}--\r\n", kSendBoundary);
  body.fd = opened->fd.get();
  body.remaining = size;
  body.cancel = cancel;
  body.sent = &reporter->sent;
  // Must equal exactly what pull() yields, since curl's body size and the Content-Length header
  // both state it.
  const uint64_t total = body.prefix.size() + size + body.suffix.size();

  Answer answer;
  answer.easy = easy.get();
  // The callbacks refer to `body`, `answer` and `cancel`, which must stay alive while the handle
  // runs. Redirects are not followed, so a 3xx ends as a refusal; proxies are turned off, and the
  // empty "Expect:" keeps curl from waiting for a 100 Continue.
  easy->set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_NOPROXY, "*")
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()))
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()))
      .set(CURLOPT_POST, 1L)
      .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total))
      .upload_from([&body](char* buf, size_t cap) { return body.pull(buf, cap); })
      .set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kSendChunk))
      .headers({fmt::format("X-Pair-Code: {}", cfg.pair_code), fmt::format("X-File-Name: {}", encoded),
                fmt::format("X-File-Size: {}", size),
                fmt::format("Content-Type: multipart/form-data; boundary={}", kSendBoundary),
                fmt::format("Content-Length: {}", total), "Expect:"})
      .on_body([&answer](std::string_view data) { return answer.take(data); })
      .on_progress([&cancel] { return cancel->load(); });

  const CURLcode result = multi->perform(*easy, *cancel, std::chrono::milliseconds(100));
  // Status and error text come from the handle, so they are read before it is destroyed.
  const long status = easy->response_code();
  const std::string curl_error = easy->error_text(result);
  multi.reset();
  easy.reset();
  stop_reporter();

  // Checked before the result, so a cancel outranks both success and the error that the aborted
  // callback caused.
  if (cancel->load()) {
    fw::log::info(kLogTarget, "文件传输已取消: {}", fw::log_safe(filename));
    progress("cancelled", 0, nullptr);
    record("cancelled");
    return fw::err("已取消传输");
  }
  // A 2xx answer with a body ends in the write error provoked by Answer::take, while one without a
  // body ends in CURLE_OK.
  const bool answered = result == CURLE_OK || (result == CURLE_WRITE_ERROR && answer.accepted);
  if (!answered || status == 0) {
    // The stream's own reason, such as a read error, says more than curl's text about an aborted
    // callback.
    std::string message = !body.error.empty() ? body.error : curl_error;
    fw::log::error(kLogTarget, "文件发送请求失败: {} | 完整错误: {}", fw::log_safe(message),
                   fw::log_safe(fmt::format("curl error {} ({}): {}", static_cast<int>(result),
                                            curl_easy_strerror(result), message)));
    const std::string error = fmt::format("发送失败: {}（目标: {}）", message, url);
    progress("failed", 0, &error);
    record("failed");
    return fw::err(error);
  }
  if (status >= 200 && status <= 299) {
    fw::log::info(kLogTarget, "文件发送成功: {} -> {}", fw::log_safe(filename), fw::log_safe(target.file_server));
    progress("completed", size, nullptr);
    record("completed");
    return {};
  }
  const std::string status_text = fw::http_status_text(status);
  // The refusal's body goes to the log only; the caller and the event get just the status.
  fw::log::error(kLogTarget, "文件发送失败: HTTP {} - {}", status_text, fw::log_safe(fw::utf8_lossy(answer.body)));
  const std::string error = fmt::format("HTTP {}", status_text);
  progress("failed", 0, &error);
  record("failed");
  return fw::err(fmt::format("发送失败: HTTP {}", status_text));
}

// The flag is registered under the id before the send starts, so that a cancel can reach it from
// the first event on, and is removed after success and error alike.
fw::Result<void> send_file(const fw::AppHandle& app, const std::string& file_path,
                           const std::optional<std::string>& target_ip,
                           const std::optional<std::string>& display_name) {
  const std::string id = fw::make_id("out", app.clock(), app.random());
  auto flag = make_cancel_flag();
  register_active_transfer(app, id, flag);
  auto r = send_file_to_mobile(app, file_path, target_ip, id, flag, display_name);
  unregister_active_transfer(app, id);
  return r;
}

}  // namespace pelno::lan
