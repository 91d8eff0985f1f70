/*
 * Runs the receive service inside an application whose clock moves only when told to, and talks to
 * it over a real TCP connection on loopback. ServiceFixture stores the configuration and the
 * service settings first, then starts the service and keeps the port it reports, which PhoneClient
 * connects to. What the service did can be read in three ways: the raw bytes of its reply, the
 * events kept by the headless host and the log lines caught by LogRecorder. The two reply
 * functions build whole replies as text, so the order of the headers counts in a comparison.
 */
#pragma once
// Shared set-up of the file-transfer tests: an application with a known
// pairing code and save folder, our receive service on 127.0.0.1, a raw
// phone client and a log recorder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fw/log.hpp"
#include "lan/http.hpp"
#include "lan/service.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_app.hpp"
#include "support/wait.hpp"

namespace xfer_test {

using namespace std::chrono_literals;
inline constexpr const char* kCode = "246810";

// The lock lets one thread log while another reads the lines.
class LogRecorder final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level level) const override { return level <= fw::log::Level::Info; }
  void log(fw::log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(message);
  }
  bool has_prefix(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    // Searching backwards from position 0 can match only at the very start of a line, so text
    // further in does not count.
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline ::testing::AssertionResult eventually(const std::function<bool()>& pred) {
  return testsupport::wait_until(pred);
}

// A raw TCP client playing the phone.
class PhoneClient {
 public:
  // A failed socket or connect does not throw; it shows only in ok().
  explicit PhoneClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PhoneClient() { close(); }
  bool ok() const { return ok_; }
  // One call may take only some of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
  // makes a write to a closed connection return an error instead of raising SIGPIPE, which would
  // end the test process.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the sending direction alone: the service sees the end of the stream, and its reply can
  // still be read.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing, as when the destructor runs after a test closed the client
    // itself.
    fd_ = -1;
  }
  // Everything until the service closes (or `limit` passes).
  std::string read_reply(std::chrono::milliseconds limit = testsupport::kGenerousWait) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    for (;;) {
      // The limit covers the whole reply, not each read: with 1000 ms allowed and 300 ms gone, the
      // next poll waits at most 700 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A time-out, an error and a close all end the loop alike, and the caller gets whatever came
      // before.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A clock that stands still until told to move (wall and monotonic alike).
class FrozenClock final : public fw::Clock {
 public:
  // Both clocks add the same offset and so move together: after advance(1500ms) this returns
  // 1700000001500.
  int64_t unix_millis() const override { return 1700000000000 + offset_ms_.load(); }
  MonoTime mono_now() const override { return start_ + std::chrono::milliseconds(offset_ms_.load()); }
  void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

 private:
  MonoTime start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ms_{0};
};

// A whole application on the headless host with the frozen clock, in a
// temporary folder removed at the end.
class FrozenApp {
 public:
  FrozenApp() {
    fw::AppParts parts;
    parts.host = host;
    parts.clock = clock;
    parts.random = std::make_shared<testkit::SequenceRandom>();
    parts.env = std::make_shared<testkit::MapEnv>();
    parts.paths = fw::Paths::under(root_.path());
    parts.notifications = toasts;
    app_ = fw::AppHandle(std::make_shared<fw::AppCore>(std::move(parts)));
  }
  // Lets go of the application before any member is destroyed, while its folder is still there.
  ~FrozenApp() { app_ = fw::AppHandle(); }
  fw::AppHandle handle() const { return app_; }
  const std::filesystem::path& root() const { return root_.path(); }

  std::shared_ptr<fw::headless::HeadlessHost> host = std::make_shared<fw::headless::HeadlessHost>();
  std::shared_ptr<FrozenClock> clock = std::make_shared<FrozenClock>();
  std::shared_ptr<testkit::RecordingNotifications> toasts = std::make_shared<testkit::RecordingNotifications>();

 private:
  testkit::TempDir root_{"pelno-xfer"};
  fw::AppHandle app_;
};

// The application and the running receive service.
class ServiceFixture : public ::testing::Test {
 protected:
  // The logger goes in first so that the later steps are recorded, and the bind address must be
  // set before the service starts listening.
  void SetUp() override {
    logger_ = std::make_unique<fw::log::ScopedLogger>(&log);
    auto cfg = pelno::config::load_config(app());
    cfg.pair_code = kCode;
    cfg.auto_play = false;
    cfg.auto_accept_files = true;
    cfg.file_save_dir = save_dir().string();
    ASSERT_TRUE(pelno::config::write_config(app(), cfg).ok());
    auto& s = app().state<pelno::lan::ServiceSettings>();
    s.bind_address = "127.0.0.1";
    s.read_timeout = 10s;
    s.head_deadline = 10s;
    // Port 0 lets the system pick a free port; the one it picked is read back, and a 0 there fails
    // the set-up.
    pelno::lan::start_local_service(app(), 0);
    port = pelno::lan::local_service_port(app());
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // Stopped while the logger is still installed, so that lines logged during the stop are
    // recorded too.
    pelno::lan::stop_local_service(app());
    logger_.reset();
  }

  fw::AppHandle app() const { return t.handle(); }
  std::filesystem::path save_dir() const { return t.root() / "save"; }
  void edit_config(const std::function<void(pelno::config::AppConfig&)>& f) {
    auto cfg = pelno::config::load_config(app());
    f(cfg);
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure noted.
    ASSERT_TRUE(pelno::config::write_config(app(), cfg).ok());
  }
  // One whole exchange: sends `request`, closes the sending side, reads the reply.
  std::string exchange(const std::string& request) {
    PhoneClient c(port);
    EXPECT_TRUE(c.ok());
    c.send(request);
    return c.read_reply();
  }
  std::vector<fw::Json> events(const std::string& name) const {
    std::vector<fw::Json> out;
    for (const auto& e : t.host->events_named(name)) out.push_back(e.payload);
    return out;
  }

  FrozenApp t;
  LogRecorder log;
  uint16_t port = 0;

 private:
  std::unique_ptr<fw::log::ScopedLogger> logger_;
};

inline std::string reply_empty(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The length is in bytes, not characters: a body holding one "中" counts 3 for it.
inline std::string reply_json(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace xfer_test
