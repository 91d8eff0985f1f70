#include "shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "fw/log.hpp"
#include "fw/text.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// One request, one answer, each a line.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "ok\n";
// How long the running copy waits for a connected start to say what it wants.
constexpr int kRequestTimeoutMs = 1000;
// The pause between two tries of a later start.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string os_error(int e) { return fw::os_error_text(e); }

// The address of the socket `dir`/`name`. A path too long for an address
// goes through the folder's descriptor (/proc/self/fd/N/name), which stays
// open as long as this does.
class SocketAddress {
 public:
  SocketAddress(const fs::path& dir, std::string_view name) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::string path = (dir / name).string();
    if (path.size() >= sizeof addr_.sun_path) {
      dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) return;
      path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + std::string(name);
      if (path.size() >= sizeof addr_.sun_path) return;
    }
    std::memcpy(addr_.sun_path, path.data(), path.size());
    ok_ = true;
  }
  ~SocketAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int dir_fd_ = -1;
  bool ok_ = false;
};

// The listening socket of the copy that holds the folder. The one that
// stands there is left over from a copy that has ended (only the lock's
// holder makes or removes it), so it goes first. -1 with errno set.
int listen_on(const fs::path& dir, const fs::path& path) {
  SocketAddress address(dir, kInstanceSocketName);
  if (!address.ok()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // Only this user may connect; nobody can before listen().
  if (::bind(fd, address.get(), address.size()) != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Asks the copy that listens in `dir` to show its window and waits for its
// answer until `deadline`. Nothing on success, else what went wrong.
std::optional<std::string> ask_to_show(const fs::path& dir, Clock::time_point deadline) {
  SocketAddress address(dir, kInstanceSocketName);
  if (!address.ok()) return os_error(ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  std::optional<std::string> failure;
  std::string answer;
  if (::connect(fd, address.get(), address.size()) != 0) {
    failure = os_error(errno);
  } else if (::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(kShowRequest.size())) {
    failure = os_error(errno);
  } else {
    while (answer.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, remaining_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = n == 0 ? "no answer" : os_error(errno);
        break;
      }
      char buf[16];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        failure = got == 0 ? "the connection was closed" : os_error(errno);
        break;
      }
      answer.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  if (!failure && answer != kShownAnswer) failure = "an unexpected answer";
  return failure;
}

}  // namespace

InstanceHold::InstanceHold(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceHold::~InstanceHold() {
  if (thread_.joinable()) {
    char c = 0;
    while (::write(stop_write_, &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (stop_read_ >= 0) ::close(stop_read_);
  if (stop_write_ >= 0) ::close(stop_write_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the lock goes with the descriptor
}

void InstanceHold::serve(std::function<void()> on_show) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    fw::log::warn(kLogTarget, "无法应答另一次启动: {}", os_error(errno));
    return;
  }
  stop_read_ = fds[0];
  stop_write_ = fds[1];
  thread_ = std::thread([this, on_show = std::move(on_show)] { answer_loop(on_show); });
}

void InstanceHold::answer_loop(const std::function<void()>& on_show) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fw::log::error(kLogTarget, "另一次启动的请求无法再应答: {}", os_error(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Gone before it was taken (EAGAIN, ECONNABORTED), or no descriptor
      // left for now: a short pause, so that the loop does not spin.
      if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    bool own = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
    timeval tv{kRequestTimeoutMs / 1000, (kRequestTimeoutMs % 1000) * 1000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string request;
    while (own && request.size() < kShowRequest.size() && request.find('\n') == std::string::npos) {
      char buf[16];
      ssize_t got = ::recv(c, buf, std::min(sizeof buf, kShowRequest.size() - request.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      request.append(buf, static_cast<size_t>(got));
    }
    // A start that gave up waiting (its request was still queued) has
    // closed its end and said so; it is not answered.
    pollfd gone{c, POLLRDHUP, 0};
    const bool waiting = ::poll(&gone, 1, 0) == 0;
    if (own && request == kShowRequest && waiting) {
      fw::log::info(kLogTarget, "又一次启动：显示已在运行的窗口");
      try {
        on_show();
      } catch (const std::exception& e) {
        fw::log::error(kLogTarget, "显示窗口失败: {}", e.what());
      }
      (void)::send(c, kShownAnswer.data(), kShownAnswer.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

InstanceClaim claim_data_folder(const fs::path& data_dir, std::chrono::milliseconds patience) {
  InstanceClaim claim;
  const Clock::time_point deadline = Clock::now() + patience;
  std::error_code ec;
  fs::create_directories(data_dir, ec);  // a failure shows in the open
  const fs::path lock_path = data_dir / kInstanceLockName;
  // Read-only is enough for the lock; a FIFO under its name must not block.
  int lock_fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock_fd < 0) {
    claim.error = fmt::format("{}: {}", lock_path.string(), os_error(errno));
    return claim;
  }
  std::string last_failure;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      const fs::path socket_path = data_dir / kInstanceSocketName;
      int listen_fd = listen_on(data_dir, socket_path);
      if (listen_fd < 0) claim.error = fmt::format("{}: {}", socket_path.string(), os_error(errno));
      claim.outcome = InstanceClaim::Outcome::kFirst;
      claim.hold = std::make_unique<InstanceHold>(lock_fd, listen_fd, socket_path);
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.error = fmt::format("{}: {}", lock_path.string(), os_error(errno));
      ::close(lock_fd);
      return claim;
    }
    // Another copy holds it: it may still be starting (its socket not yet
    // made) or just ending (then the lock comes free).
    auto failure = ask_to_show(data_dir, deadline);
    if (!failure) {
      ::close(lock_fd);
      claim.outcome = InstanceClaim::Outcome::kShownOther;
      return claim;
    }
    last_failure = *failure;
    if (remaining_ms(deadline) == 0) {
      ::close(lock_fd);
      claim.outcome = InstanceClaim::Outcome::kNoAnswer;
      claim.error = last_failure;
      return claim;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
  }
}

}  // namespace pelno::shell
