// The receive service: its start with the running flag, the accept thread
// and the connection threads.
#include "lan/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "fw/fd.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "fw/thread_guard.hpp"
#include "lan/http.hpp"
#include "lan/log_target.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"

namespace pelno::lan {

namespace {

constexpr const char* kStatusEvent = "subscription-status";
constexpr const char* kStatusConnected = "已连接 · 本地 WiFi 直连";

// One started service: the listening socket, the accept thread and the
// connections it handed out. Shared by the accept thread and every
// connection thread, so it outlives the application when it has to.
struct ServiceRun {
  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  ServiceSettings settings;
  std::function<int(int, sockaddr*, socklen_t*, int)> accept;
  std::atomic<bool> stop{false};
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;
  unsigned active = 0;  // connections handed out whose handling has not ended

  // The connection threads: each handles one connection after another, so
  // that a churn of short connections does not make the accept thread start
  // a thread for each. Connections given a slot queue in `jobs` for the
  // next free thread; a new thread starts only when none is free, and one
  // that has had nothing to do for `kWorkerRest` ends. Guarded by
  // `work_mu`, apart from `mu`, so that the threads picking up work do not
  // hold up the accept thread.
  struct Job {
    fw::AppHandle app;
    int fd;
    uint64_t slot;
  };
  std::mutex work_mu;
  std::deque<Job> jobs;
  unsigned idle_workers = 0;
  std::condition_variable work_cv;
  std::set<int> open_fds;
  // The connections that hold a slot, by the order they were accepted. A
  // connection that is closed to make room leaves it at once, though its
  // thread still ends.
  struct Slot {
    int fd;
    std::string ip;
    std::chrono::steady_clock::time_point since;
    bool protected_ = false;  // a paired phone's, or its code was accepted
    bool received = false;    // its thread has read a byte of the request
    bool waiting = false;     // its thread waits for the peer's next bytes
  };
  std::map<uint64_t, Slot> slots;
  std::map<std::string, unsigned> slots_of_ip;
  uint64_t next_slot = 0;

  // Connections taken from the kernel's queue while every slot was held:
  // accepted, not read, waiting for a slot in the order they came. Only
  // the accept thread touches them (and the end of the run); their number
  // is mirrored in `waiting_count` so that a freed slot wakes the thread.
  struct Waiting {
    int fd;
    std::string ip;
  };
  std::deque<Waiting> waiting;
  std::map<std::string, unsigned> waiting_of_ip;
  std::atomic<size_t> waiting_count{0};

  void add_slot(uint64_t id, Slot slot) {
    ++slots_of_ip[slot.ip];
    slots.emplace(id, std::move(slot));
  }

  void erase_slot(std::map<uint64_t, Slot>::iterator it) {
    if (auto c = slots_of_ip.find(it->second.ip); c != slots_of_ip.end() && --c->second == 0) slots_of_ip.erase(c);
    slots.erase(it);
  }

  void release_slot(uint64_t id) {
    if (auto it = slots.find(id); it != slots.end()) erase_slot(it);
  }

  unsigned slots_held_by(const std::string& ip) const {
    auto it = slots_of_ip.find(ip);
    return it == slots_of_ip.end() ? 0 : it->second;
  }

  // Whether bytes from the peer wait in the socket, unread by its thread.
  static bool bytes_waiting(const Slot& s) {
    char b;
    return ::recv(s.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Makes room for one more connection. Only a connection that keeps the
  // service waiting may go: an idle one, or one whose thread waits for the
  // rest of its request. Never a paired phone's or one whose code was
  // accepted, one whose bytes wait unread (the service is the slow one
  // then), or one younger than the grace (a request simply still arriving).
  // Of those it closes one of the address holding the most slots, an idle
  // one before one that is sending, the oldest first. Answers whether one was closed;
  // when none may be closed yet, `retry_at` tells when a young one comes of
  // age (or stays max when only protected ones are left). Called under `mu`.
  bool reclaim_slot(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& retry_at) {
    retry_at = std::chrono::steady_clock::time_point::max();
    auto best = slots.end();
    unsigned best_count = 0;
    bool best_idle = false;
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      const Slot& s = it->second;
      if (s.protected_) continue;
      if (now - s.since < settings.reclaim_grace) {
        retry_at = std::min(retry_at, s.since + settings.reclaim_grace);
        continue;
      }
      const bool is_idle = !s.received;
      if (!is_idle && !s.waiting) continue;
      unsigned count = slots_held_by(s.ip);
      // The map runs oldest first, so an earlier equal stays the choice.
      if (best != slots.end() && !(count > best_count || (count == best_count && is_idle && !best_idle))) continue;
      // Bytes waiting unread: the service is the slow one, also when the
      // thread still counts as waiting because it has only just woken for
      // them and not yet taken the lock to say so. (Asked last: it is a
      // call to the system.)
      if (bytes_waiting(s)) continue;
      best = it;
      best_count = count;
      best_idle = is_idle;
    }
    if (best == slots.end()) return false;
    ::shutdown(best->second.fd, SHUT_RDWR);
    erase_slot(best);
    return true;
  }

  ~ServiceRun() {
    for (const auto& w : waiting) ::close(w.fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Wakes the accept thread (a stop, or room for a waiting connection).
  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd, &one, sizeof one);
  }
  // A slot was given back or may now be reclaimed: the accept thread looks
  // at its waiting connections again, when it has any.
  void room_may_have_come() const {
    if (waiting_count.load() != 0) wake();
  }

  void wait_backoff() const {
    pollfd p{wake_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(settings.accept_backoff.count()));
  }
};

// The service of one application: the running flag and the lock that
// makes "test the flag, bind, set the flag" one step.
struct LocalServiceState {
  std::mutex start_mu;
  std::atomic<bool> running{false};
  std::shared_ptr<ServiceRun> run;  // guarded by start_mu
  std::string start_error;          // guarded by start_mu

  ~LocalServiceState();
};

void shutdown_run(const std::shared_ptr<ServiceRun>& run, bool wait_for_connections) {
  {
    // Under the lock the accept thread registers connections with: every
    // connection is either shut here or sees the flag and is not handled.
    std::lock_guard lk(run->mu);
    run->stop.store(true);
    for (int fd : run->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  run->wake();
  run->cv.notify_all();
  {
    // A connection thread about to wait has either seen the flag or waits.
    std::lock_guard w(run->work_mu);
  }
  run->work_cv.notify_all();
  if (run->accept_thread.joinable()) {
    if (run->accept_thread.get_id() == std::this_thread::get_id())
      run->accept_thread.detach();
    else
      run->accept_thread.join();
  }
  if (wait_for_connections) {
    std::unique_lock lk(run->mu);
    run->cv.wait(lk, [&] { return run->active == 0; });
  }
}

LocalServiceState::~LocalServiceState() {
  // The application is going away: every handle is gone, so no connection
  // thread can still use it; only the accept thread needs ending.
  if (run) shutdown_run(run, false);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct Bound {
  int fd;
  uint16_t port;
};

// The longest accept queue the system grants: the kernel cuts a listen
// backlog down to net.core.somaxconn, so ask for that (at least SOMAXCONN).
int listen_backlog() {
  int backlog = SOMAXCONN;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long v = 0;
  if (in >> v && v > backlog) backlog = v > 1 << 30 ? 1 << 30 : static_cast<int>(v);
  return backlog;
}

fw::Result<Bound> bind_listener(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fw::err(fw::os_error_text(EINVAL));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fw::err(fw::os_error_text(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, listen_backlog()) != 0) {
    int e = errno;
    ::close(fd);
    return fw::err(fw::os_error_text(e));
  }
  sockaddr_in got{};
  socklen_t len = sizeof got;
  uint16_t bound_port = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0) bound_port = ntohs(got.sin_port);
  return Bound{fd, bound_port};
}

// The IPv4 address of an accepted peer as text, "" when it cannot be read.
std::string ip_text(const sockaddr_in& a, socklen_t len) {
  char buf[INET_ADDRSTRLEN] = {};
  if (len < sizeof a || a.sin_family != AF_INET || !inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return "";
  return buf;
}

// Closes a connection that is not taken in, at once and without reading
// it: a reset, so that nothing of it lingers on this side.
void refuse_connection(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// Whether the peer of a connection that was never read has closed it.
bool peer_gone(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Gives a connection's slot back and takes its descriptor out of the
// run's open set before the connection closes it: a stop or a reclaim must
// never shut a number that the system has handed out again.
struct SlotLease {
  ServiceRun& run;
  int fd;
  uint64_t slot;
  ~SlotLease() {
    {
      std::lock_guard lk(run.mu);
      run.open_fds.erase(fd);
      run.release_slot(slot);
    }
    run.cv.notify_all();
    run.room_may_have_come();
  }
};

ConnectionLimits connection_limits(const ServiceSettings& s) {
  ConnectionLimits l;
  l.per_read = s.read_timeout;
  l.request = s.head_deadline;
  l.refusal_drain = s.refusal_drain;
  l.refusal_drain_bytes = s.refusal_drain_bytes;
  return l;
}

constexpr auto kWorkerRest = std::chrono::seconds(10);

void serve_connection(fw::AppHandle app, const std::shared_ptr<ServiceRun>& run, int fd, uint64_t slot) {
  set_read_timeout(fd, run->settings.read_timeout);
  fw::guarded_thread(kLogTarget, "连接", [&] {
    Connection conn(fd, connection_limits(run->settings));
    SlotLease lease{*run, fd, slot};
    // Trust only counts while the slot is held: a connection closed to
    // make room must not take its request in after all, as it can no
    // longer be answered.
    conn.set_on_trusted([&run = *run, slot] {
      std::lock_guard lk(run.mu);
      auto it = run.slots.find(slot);
      if (it == run.slots.end()) return false;
      it->second.protected_ = true;
      return true;
    });
    conn.set_on_wait([&run = *run, slot](bool waiting) {
      {
        std::lock_guard lk(run.mu);
        if (auto it = run.slots.find(slot); it != run.slots.end()) it->second.waiting = waiting;
      }
      // Connections waiting for room may now have this one closed.
      if (waiting) run.room_may_have_come();
    });
    conn.set_on_received([&run = *run, slot] {
      std::lock_guard lk(run.mu);
      if (auto it = run.slots.find(slot); it != run.slots.end()) it->second.received = true;
    });
    handle_connection(app, conn);
    conn.finish(run->settings.drain);
  });
  app = fw::AppHandle();
  {
    std::lock_guard lk(run->mu);
    run->active--;
  }
  run->cv.notify_all();
}

// One connection thread: serves the queued connections until it has had
// none for a while, or the service stops with none left.
void connection_worker(std::shared_ptr<ServiceRun> run) {
  std::unique_lock lk(run->work_mu);
  for (;;) {
    ++run->idle_workers;
    const bool woke = run->work_cv.wait_for(lk, kWorkerRest, [&] { return !run->jobs.empty() || run->stop.load(); });
    --run->idle_workers;
    if (!woke || run->jobs.empty()) return;
    ServiceRun::Job job = std::move(run->jobs.front());
    run->jobs.pop_front();
    lk.unlock();
    serve_connection(std::move(job.app), run, job.fd, job.slot);
    lk.lock();
  }
}

// Hands a connection its slot and its thread. Called on the accept thread
// with `mu` held in `lk`, which it releases.
void start_connection(const fw::AppHandle& app, const std::shared_ptr<ServiceRun>& run,
                      std::unique_lock<std::mutex>& lk, int c, const std::string& ip, bool protected_) {
  if (run->stop.load()) {
    lk.unlock();
    ::close(c);
    return;
  }
  run->active++;
  run->open_fds.insert(c);
  const uint64_t slot = run->next_slot++;
  run->add_slot(slot, ServiceRun::Slot{c, ip, std::chrono::steady_clock::now(), protected_});
  lk.unlock();
  {
    std::unique_lock w(run->work_mu);
    run->jobs.push_back({app, c, slot});
    // Each free thread woken takes one of the queued connections.
    if (run->idle_workers >= run->jobs.size()) {
      w.unlock();
      run->work_cv.notify_one();
      return;
    }
  }
  try {
    std::thread(connection_worker, run).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard w(run->work_mu);
      // Unless a thread has taken it meanwhile, the connection is given up.
      auto it = std::find_if(run->jobs.begin(), run->jobs.end(), [&](const auto& j) { return j.slot == slot; });
      if (it == run->jobs.end()) return;
      run->jobs.erase(it);
    }
    {
      std::lock_guard g(run->mu);
      run->active--;
      run->open_fds.erase(c);
      run->release_slot(slot);
    }
    run->cv.notify_all();
    ::close(c);
    fw::log::error(kLogTarget, "无法启动连接线程: {}", e.what());
  }
}

// Whether a slot is free for one more connection, or was made free by
// closing one that keeps the service waiting (`reclaimed`); `retry_at` as
// reclaim_slot gives it. Called with `mu` held.
bool room_for_one(ServiceRun& run, std::chrono::steady_clock::time_point& retry_at, bool& reclaimed) {
  retry_at = std::chrono::steady_clock::time_point::max();
  if (run.slots.size() < run.settings.max_connections) return true;
  reclaimed = run.reclaim_slot(std::chrono::steady_clock::now(), retry_at);
  return reclaimed;
}

void log_reclaimed(const fw::AppHandle& app, bool reclaimed) {
  if (reclaimed) peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "连接数已满，关闭最早的未完成请求");
}

// Gives the waiting connections the slots that are free or can be made
// free, first come first served; those whose peer has gone meanwhile are
// closed. Answers when to look again (max: when a slot is given back).
std::chrono::steady_clock::time_point admit_waiting(const fw::AppHandle& app, const std::shared_ptr<ServiceRun>& run) {
  auto retry_at = std::chrono::steady_clock::time_point::max();
  while (!run->waiting.empty() && !run->stop.load()) {
    const ServiceRun::Waiting w = run->waiting.front();
    if (!peer_gone(w.fd)) {
      std::unique_lock lk(run->mu);
      bool reclaimed = false;
      if (!room_for_one(*run, retry_at, reclaimed)) break;
      run->waiting.pop_front();
      run->waiting_count.store(run->waiting.size());
      if (auto it = run->waiting_of_ip.find(w.ip); it != run->waiting_of_ip.end() && --it->second == 0)
        run->waiting_of_ip.erase(it);
      start_connection(app, run, lk, w.fd, w.ip, false);
      log_reclaimed(app, reclaimed);
      continue;
    }
    run->waiting.pop_front();
    run->waiting_count.store(run->waiting.size());
    if (auto it = run->waiting_of_ip.find(w.ip); it != run->waiting_of_ip.end() && --it->second == 0)
      run->waiting_of_ip.erase(it);
    ::close(w.fd);
  }
  return retry_at;
}

// Takes in one connection fresh from the kernel's queue. A paired phone's
// is handled at once, with a slot made for it when all are held (or over
// the cap when none may be closed); it is never closed to make room. Any
// other address holds at most its share of the slots and the waiting
// places together: its further connections are closed at once, unread, so
// that one address cannot crowd out the rest. Otherwise the connection
// gets a free slot, or waits for one behind those that came before it;
// with the waiting places all taken it is closed at once as well.
void take_connection(const fw::AppHandle& app, const std::shared_ptr<ServiceRun>& run, int c, std::string ip) {
  const bool paired = !ip.empty() && is_paired_mobile(app, ip);
  std::unique_lock lk(run->mu);
  if (!paired) {
    auto w = run->waiting_of_ip.find(ip);
    const unsigned held = run->slots_held_by(ip) + (w == run->waiting_of_ip.end() ? 0 : w->second);
    if (held >= run->settings.max_connections_per_address) {
      lk.unlock();
      refuse_connection(c);
      peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "地址 {} 的连接数已满，关闭新连接", ip);
      return;
    }
  }
  std::chrono::steady_clock::time_point retry_at;
  bool reclaimed = false;
  if (paired) {
    room_for_one(*run, retry_at, reclaimed);
    start_connection(app, run, lk, c, ip, true);
    log_reclaimed(app, reclaimed);
    return;
  }
  if (run->waiting.empty() && room_for_one(*run, retry_at, reclaimed)) {
    start_connection(app, run, lk, c, ip, false);
    log_reclaimed(app, reclaimed);
    return;
  }
  lk.unlock();
  if (run->waiting.size() >= run->settings.max_waiting) {
    refuse_connection(c);
    peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "连接数已满，关闭新连接");
    return;
  }
  ++run->waiting_of_ip[ip];
  run->waiting.push_back({c, std::move(ip)});
  run->waiting_count.store(run->waiting.size());
}

// Empties the kernel's accept queue: every connection in it is taken in,
// given a place to wait or closed, so that the queue never fills however
// fast one address opens connections, and a paired phone's handshake
// always finds room. False when the system refused an accept for want of
// descriptors or memory (the caller waits a while before the next). While
// it takes them in, the connections waiting for a slot get their turn too.
bool accept_all(const fw::AppHandle& app, const std::shared_ptr<ServiceRun>& run) {
  for (unsigned n = 1;; ++n) {
    if (run->stop.load()) return true;
    if (n % 64 == 0 && !run->waiting.empty()) admit_waiting(app, run);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int c = run->accept(run->listen_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    take_connection(app, run, c, ip_text(a, len));
  }
}

int millis_until(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return left < 1 ? 1 : left > 60000 ? 60000 : static_cast<int>(left);
}

// Runs until the service is stopped (in the program: for the life of the
// process). Holds only a weak reference, so the application can end.
void accept_loop(const std::weak_ptr<fw::AppCore>& weak_app, const std::shared_ptr<ServiceRun>& run) {
  // Whether the loop should come round after a while even without a
  // connection or a stop: while connections are open (they may leave out
  // log lines) or a flood's count is still to be logged. At rest it sleeps
  // until the next connection or the stop signal.
  bool look_again = false;
  auto retry_at = std::chrono::steady_clock::time_point::max();
  while (!run->stop.load()) {
    int timeout = look_again ? static_cast<int>(run->settings.accept_backoff.count()) : -1;
    if (retry_at != std::chrono::steady_clock::time_point::max()) {
      const int until = millis_until(retry_at);
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    pollfd fds[2] = {{run->listen_fd, POLLIN, 0}, {run->wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (run->stop.load()) break;
    auto core = weak_app.lock();
    if (!core) break;
    fw::AppHandle app(std::move(core));
    if (r > 0 && (fds[1].revents & POLLIN)) {
      uint64_t n;
      [[maybe_unused]] auto got = ::read(run->wake_fd, &n, sizeof n);
    }
    if (r == 0) {
      // Quiet for a while: the counts of log floods that are over.
      const bool pending = flush_peer_lines(app);
      std::lock_guard lk(run->mu);
      look_again = pending || run->active > 0;
    } else {
      look_again = true;
    }
    retry_at = admit_waiting(app, run);
    if (r > 0 && (fds[0].revents & POLLIN)) {
      const bool ok = accept_all(app, run);
      retry_at = std::min(retry_at, admit_waiting(app, run));
      if (!ok) run->wait_backoff();
    }
  }
  for (const auto& w : run->waiting) ::close(w.fd);
  run->waiting.clear();
  run->waiting_of_ip.clear();
  run->waiting_count.store(0);
}

// The accept loop ended by a fault: the port is given back, the service
// counts as not running (so the next monitor start binds afresh) and the
// pages are told.
void accept_loop_failed(const std::weak_ptr<fw::AppCore>& weak_app, const std::shared_ptr<ServiceRun>& run,
                        const std::string& why) {
  if (run->listen_fd >= 0) {
    ::close(run->listen_fd);
    run->listen_fd = -1;
  }
  auto core = weak_app.lock();
  if (!core) return;  // the application is going; its end joins this thread
  fw::AppHandle app(std::move(core));
  auto& st = app.state<LocalServiceState>();
  {
    std::lock_guard lk(st.start_mu);
    if (st.run == run) {
      st.run.reset();
      st.running.store(false);
      // Nobody will join this thread now.
      run->accept_thread.detach();
    }
  }
  app.emit(kStatusEvent, fw::Json(fmt::format("本地服务已停止: {}", why)));
}

void accept_thread_body(std::weak_ptr<fw::AppCore> weak_app, std::shared_ptr<ServiceRun> run) {
  fw::guarded_thread(
      kLogTarget, "本地接收服务", [&] { accept_loop(weak_app, run); },
      [&](const std::string& why) { accept_loop_failed(weak_app, run, why); });
}

}  // namespace

void start_local_service(const fw::AppHandle& app, uint16_t port) {
  auto cfg = config::load_config(app);
  if (!cfg.enabled) {
    fw::log::info(kLogTarget, "监控未启用，不启动本地接收服务");
    app.emit(kStatusEvent, fw::Json("监控已关闭"));
    return;
  }
  auto& st = app.state<LocalServiceState>();
  std::lock_guard lk(st.start_mu);
  if (st.running.load()) {
    fw::log::info(kLogTarget, "本地接收服务已在运行");
    app.emit(kStatusEvent, fw::Json(kStatusConnected));
    return;
  }
  ignore_sigpipe();
  auto settings = app.state<ServiceSettings>();
  auto bound = bind_listener(settings.bind_address, port);
  if (!bound) {
    st.start_error = bound.error();
    fw::log::error(kLogTarget, "本地接收服务启动失败: {}", bound.error());
    app.emit(kStatusEvent, fw::Json(fmt::format("本地服务启动失败: {}", bound.error())));
    return;
  }
  fw::set_nonblocking(bound->fd, true);

  auto run = std::make_shared<ServiceRun>();
  run->listen_fd = bound->fd;
  run->port = bound->port;
  run->settings = settings;
  run->accept = app.state<ServiceAccept>().call;
  run->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // The accept thread starts first: when it cannot be created the service
  // stays not started, so the next monitor start tries again.
  try {
    run->accept_thread = std::thread(accept_thread_body, std::weak_ptr<fw::AppCore>(app.core()), run);
  } catch (const std::exception& e) {
    st.start_error = e.what();
    fw::log::error(kLogTarget, "本地接收服务启动失败: {}", e.what());
    app.emit(kStatusEvent, fw::Json(fmt::format("本地服务启动失败: {}", e.what())));
    return;
  }
  st.running.store(true);
  st.run = run;
  st.start_error.clear();
  fw::log::info(kLogTarget, "本地接收服务已启动，监听端口 {}（含文件传输）", run->port);
  app.emit(kStatusEvent, fw::Json(kStatusConnected));
}

bool local_service_running(const fw::AppHandle& app) { return app.state<LocalServiceState>().running.load(); }

uint16_t local_service_port(const fw::AppHandle& app) {
  auto& st = app.state<LocalServiceState>();
  std::lock_guard lk(st.start_mu);
  return st.run ? st.run->port : 0;
}

std::string local_service_start_error(const fw::AppHandle& app) {
  auto& st = app.state<LocalServiceState>();
  std::lock_guard lk(st.start_mu);
  return st.start_error;
}

void stop_local_service(const fw::AppHandle& app) {
  auto& st = app.state<LocalServiceState>();
  std::shared_ptr<ServiceRun> run;
  {
    std::lock_guard lk(st.start_mu);
    run = std::move(st.run);
    st.run.reset();
    st.running.store(false);
  }
  if (run) shutdown_run(run, true);
}

}  // namespace pelno::lan
