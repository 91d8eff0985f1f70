// The UDP discovery service and the desktop's own LAN address.
#include "lan/discovery.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "fw/fd.hpp"
#include "fw/thread_guard.hpp"
#include "lan/discovery_settings.hpp"
#include "lan/http.hpp"
#include "lan/log_target.hpp"
#include "lan/pairing_gate.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"
#include "lan/service.hpp"

namespace pelno::lan {

namespace {

std::string ipv4_text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return "";
  return buf;
}

std::string socket_addr_text(const sockaddr_in& a) { return fmt::format("{}:{}", ipv4_text(a), ntohs(a.sin_port)); }

bool send_datagram(int fd, std::string_view bytes, const sockaddr_in& to, std::string* error) {
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    *error = fw::os_error_text(errno);
    return false;
  }
  return true;
}

void handle_pairing_request(const fw::AppHandle& app, int fd, std::string_view after_magic, const sockaddr_in& source,
                            uint16_t file_port) {
  const std::string ip = ipv4_text(source);
  const std::string source_text = socket_addr_text(source);
  auto cfg = config::load_config(app);
  DiscoverRequest req = parse_discover_request(after_magic);

  // A refused request, for whatever reason, gets no answer at all.
  if (admit_pair_code(app, GateRoute::Discovery, ip, req.code, cfg.pair_code) != Admission::Accepted) return;

  const std::string local_ip = service_address(app);
  register_mobile(app, ip, req.port, req.name);
  fw::log::info(kLogTarget, "发现手机设备: {}:{} (配对码已验证)", ip, req.port);
  // The port the receive service listens on while it runs (with local_port 0
  // the system chose it); the configured one before it has started.
  const uint16_t listening = local_service_port(app);
  const std::string answer =
      connection_string(local_ip, listening != 0 ? listening : cfg.local_port, cfg.pair_code, file_port);
  std::string error;
  if (send_datagram(fd, answer, source, &error)) {
    fw::log::info(kLogTarget, "配对成功并回复连接串 {} -> {} (file_port={})", source_text, local_ip, file_port);
  } else {
    fw::log::warn(kLogTarget, "发现回复发送失败: {}", error);
  }
  app.emit("mobile-discovered", fw::Json{{"ip", ip}, {"file_port", req.port}});
}

void handle_datagram(const fw::AppHandle& app, int fd, std::string_view data, const sockaddr_in& source,
                     uint16_t file_port) {
  if (data.size() >= kPingMagic.size() && data.substr(0, kPingMagic.size()) == kPingMagic) {
    std::string error;
    if (send_datagram(fd, kPongAnswer, source, &error)) {
      peer_log(app, PeerLine::Search, fw::log::Level::Info, "收到搜索请求并回复 PONG {}", socket_addr_text(source));
    } else {
      peer_log(app, PeerLine::Search, fw::log::Level::Warn, "搜索回复发送失败: {}", error);
    }
    return;
  }
  if (data.size() >= kDiscoverMagic.size() && data.substr(0, kDiscoverMagic.size()) == kDiscoverMagic) {
    handle_pairing_request(app, fd, data.substr(kDiscoverMagic.size()), source, file_port);
  }
}

void bind_finished(DiscoveryState& st, uint16_t port, bool failed) {
  {
    std::lock_guard lk(st.mu);
    st.bound_port = port;
    st.bind_failed = failed;
  }
  st.cv.notify_all();
}

}  // namespace

DiscoverRequest parse_discover_request(std::string_view after_magic) {
  const std::string text = fw::utf8_lossy(after_magic);
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
      parts.push_back(rest);
      break;
    }
    parts.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }

  DiscoverRequest req;
  if (!parts[0].empty()) {
    req.code = std::string(fw::trim(parts[0]));
  } else if (parts.size() >= 2) {
    req.code = std::string(fw::trim(parts[1]));
  }

  auto port_of = [](std::string_view part) -> std::optional<uint16_t> {
    auto v = fw::parse_unsigned(fw::trim(part), 0xFFFF);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
  };
  std::optional<uint16_t> port;
  if (parts.size() >= 3) port = port_of(parts[2]);
  if (!port && parts.size() >= 2) port = port_of(parts[1]);
  req.port = port.value_or(kDefaultPhoneFilePort);

  if (parts.size() >= 4) {
    auto name = fw::trim(parts[3]);
    if (!name.empty()) req.name = std::string(name);
  }
  return req;
}

std::string connection_string(const std::string& local_ip, uint16_t local_port, const std::string& pair_code,
                              uint16_t file_port) {
  return fmt::format("PELNO|local|http://{}:{}|{}|{}", local_ip, local_port, pair_code, file_port);
}

std::string get_local_ip() {
  fw::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return "127.0.0.1";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return "127.0.0.1";
  // A UDP connect sends nothing: it only lets the system pick the local
  // interface of its route towards a public address.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (::inet_pton(AF_INET, "8.8.8.8", &target.sin_addr) != 1) return "127.0.0.1";
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return "127.0.0.1";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return "127.0.0.1";
  std::string text = ipv4_text(local);
  return text.empty() ? "127.0.0.1" : text;
}

std::string service_address(const fw::AppHandle& app) {
  sockaddr_in bound{};
  const std::string& bind = app.state<ServiceSettings>().bind_address;
  if (::inet_pton(AF_INET, bind.c_str(), &bound.sin_addr) == 1 && bound.sin_addr.s_addr != htonl(INADDR_ANY))
    return ipv4_text(bound);
  return get_local_ip();
}

DiscoveryState& discovery_state(const fw::AppHandle& app) { return app.state<DiscoveryState>(); }

bool spawn_service_thread(const fw::AppHandle& app, const char* what, std::function<void(const fw::AppHandle&)> body) {
  auto& st = discovery_state(app);
  {
    std::lock_guard lk(st.mu);
    ++st.live_threads;
  }
  try {
    std::thread([app, what, body = std::move(body)]() mutable {
      fw::guarded_thread(kLogTarget, what, [&] { body(app); });
      auto& st = discovery_state(app);
      {
        std::lock_guard lk(st.mu);
        --st.live_threads;
      }
      st.cv.notify_all();
      // The handle (maybe the application's last one) goes with the lambda.
    }).detach();
    return true;
  } catch (const std::exception& e) {
    fw::log::error(kLogTarget, "无法创建{}线程: {}", what, e.what());
    {
      std::lock_guard lk(st.mu);
      --st.live_threads;
    }
    st.cv.notify_all();
    return false;
  }
}

void discovery_loop(const fw::AppHandle& app, uint16_t file_port, uint64_t gen) {
  auto& st = discovery_state(app);
  const auto settings = app.state<DiscoverySettings>();

  fw::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The loop's stop signal, waited on beside the socket.
  fw::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int bind_errno = 0;
  if (!fd.ok() || !wake.ok()) {
    bind_errno = errno;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(settings.port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) bind_errno = errno;
  }
  if (bind_errno != 0) {
    // Ends the probe as well; the next monitor start tries again. The
    // outcome is recorded in the same step as the flag is cleared, so it
    // never lands on a later start's fresh state.
    {
      std::lock_guard lk(st.mu);
      st.bound_port = 0;
      st.bind_failed = true;
      if (st.generation.load() == gen) st.running.store(false);
    }
    st.cv.notify_all();
    fw::log::error(kLogTarget, "发现服务启动失败: {}", fw::os_error_text(bind_errno));
    return;
  }

  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  uint16_t port = settings.port;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) port = ntohs(bound.sin_port);

  {
    // Registered under the lock the stop takes: a stop either comes after
    // this and signals the fd, or came before and the loop never waits.
    std::lock_guard lk(st.mu);
    st.wake_fds.insert(wake.get());
  }
  fw::log::info(kLogTarget, "局域网发现服务已启动，监听 UDP {}", port);
  bind_finished(st, port, false);

  // At rest the loop sleeps until a datagram or its stop signal; only while
  // a flood's count is still to be logged does it come round on its own.
  bool look_again = false;
  char buf[kDatagramCapacity];
  while (st.active(gen)) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, look_again ? static_cast<int>(settings.read_timeout.count()) : -1);
    if (!st.active(gen)) break;
    if (r == 0) {
      look_again = flush_peer_lines(app);
      continue;
    }
    if (r < 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_in source{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &source;
    msg.msg_namelen = sizeof source;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      // Nothing after all, a reset reported by the system, ...
      look_again = flush_peer_lines(app);
      continue;
    }
    // A datagram longer than the buffer is dropped, never read cut short.
    if (msg.msg_flags & MSG_TRUNC) continue;
    if (msg.msg_namelen < sizeof(sockaddr_in) || source.sin_family != AF_INET) continue;
    try {
      handle_datagram(app, fd.get(), std::string_view(buf, static_cast<size_t>(n)), source, file_port);
    } catch (...) {
      peer_log(app, PeerLine::MalformedDatagram, fw::log::Level::Error, "处理发现请求失败: {}",
               fw::current_exception_text());
    }
    look_again = flush_peer_lines(app);
  }
  {
    std::lock_guard lk(st.mu);
    st.wake_fds.erase(wake.get());
  }
  fw::log::info(kLogTarget, "局域网发现服务已停止");
}

uint16_t wait_for_discovery_port(const fw::AppHandle& app, std::chrono::milliseconds timeout) {
  auto& st = discovery_state(app);
  std::unique_lock lk(st.mu);
  st.cv.wait_for(lk, timeout, [&] { return st.bound_port != 0 || st.bind_failed; });
  return st.bound_port;
}

void stop_discovery_service(const fw::AppHandle& app) {
  auto& st = discovery_state(app);
  {
    std::lock_guard lk(st.mu);
    st.running.store(false);
    uint64_t one = 1;
    for (int w : st.wake_fds) [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
  }
  st.cv.notify_all();  // wakes the probe out of its pause
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return st.live_threads == 0; });
}

}  // namespace pelno::lan
