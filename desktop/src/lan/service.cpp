// The receive service: its start with the running flag, and the service
// threads that take connections in and handle them.
#include "lan/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "fw/thread_guard.hpp"
#include "lan/http.hpp"
#include "lan/log_target.hpp"
#include "lan/peer_log.hpp"
#include "lan/peers.hpp"
#include "lan/slot_book.hpp"
#include "lan/waiting_list.hpp"
#include "lan/worker_pool.hpp"
#include "notify/notify.hpp"

namespace pelno::lan {

namespace {

constexpr const char* kStatusEvent = "subscription-status";
constexpr const char* kStatusConnected = "已连接 · 本地 WiFi 直连";

// Service threads kept waiting in accept while nothing happens; a thread
// beyond them that has had no connection for `kThreadRest` ends.
constexpr unsigned kRestingThreads = 2;
constexpr auto kThreadRest = std::chrono::seconds(10);

// One started service: the listening socket and the threads that take
// connections off it. Each service thread waits in accept (the kernel
// wakes one of them for each connection), takes the connection in and
// handles it itself; before it does, it makes sure another thread is left
// waiting in accept, so that the kernel's queue is always emptied. Shared
// by every service thread, so it outlives the application when it has to.
struct ServiceRun {
  explicit ServiceRun(const ServiceSettings& s)
      : settings(s),
        workers(s.max_connections + s.max_paired_over_cap + kRestingThreads, kRestingThreads),
        slots(s.max_connections, s.max_paired_over_cap, s.reclaim_grace),
        waiting(s.max_waiting, s.max_wait) {}

  int listen_fd = -1;
  uint16_t port = 0;
  const ServiceSettings settings;
  std::function<int(int, sockaddr*, socklen_t*, int)> accept;
  std::weak_ptr<fw::AppCore> app;
  std::atomic<bool> stop{false};
  // Accepting ended by a fault: the threads leave, the connections being
  // handled go on.
  std::atomic<bool> accept_failed{false};

  // Guards everything below.
  std::mutex mu;
  std::condition_variable cv;
  // At most one thread for each slot (paired phones' over the cap
  // included) and those left waiting in accept.
  WorkerPool workers;
  // Whether accept wakes after `accept_backoff` to look after the waiting
  // connections and the log (while anything is open, waiting or pending);
  // at rest it sleeps until the next connection.
  bool timed = false;
  std::set<int> open_fds;
  // The connections that hold a slot. One that is closed to make room
  // leaves it at once, though its thread still ends.
  SlotBook slots;
  // Connections taken from the kernel's queue while every slot was held.
  // Paired phones' connections wait only when even the room over the cap
  // is taken.
  WaitingList waiting;

  // Accept wakes after `accept_backoff` from now on (`on`), or sleeps until
  // the next connection. Under `mu`.
  void set_timed(bool on) {
    if (timed == on) return;
    timed = on;
    timeval tv{};
    if (on) {
      tv.tv_sec = static_cast<time_t>(settings.accept_backoff.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((settings.accept_backoff.count() % 1000) * 1000);
      if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    }
    (void)::setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  ~ServiceRun() {
    waiting.close_all();
    if (listen_fd >= 0) ::close(listen_fd);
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

// The run whose service thread this is (none on other threads).
thread_local const ServiceRun* t_run = nullptr;

void shutdown_run(const std::shared_ptr<ServiceRun>& run) {
  {
    // Under the lock connections are registered with: every connection is
    // either shut here or sees the flag and is not handled.
    std::lock_guard lk(run->mu);
    run->stop.store(true);
    for (int fd : run->open_fds) ::shutdown(fd, SHUT_RDWR);
    run->waiting.close_all();
    // Wakes every thread waiting in accept (it fails from now on).
    ::shutdown(run->listen_fd, SHUT_RDWR);
  }
  run->cv.notify_all();
  // Every service thread ends, but the one this is called on (the
  // application can end on one of them).
  const unsigned self = t_run == run.get() ? 1 : 0;
  std::unique_lock lk(run->mu);
  run->cv.wait(lk, [&] { return run->workers.threads() <= self; });
}

LocalServiceState::~LocalServiceState() {
  if (run) shutdown_run(run);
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

ConnectionLimits connection_limits(const ServiceSettings& s) {
  ConnectionLimits l;
  l.per_read = s.read_timeout;
  l.request = s.head_deadline;
  l.refusal_drain = s.refusal_drain;
  l.refusal_drain_bytes = s.refusal_drain_bytes;
  return l;
}

// Gives a connection's slot back and takes its descriptor out of the
// run's open set before the connection closes it: a stop or a reclaim must
// never shut a number that the system has handed out again.
struct SlotLease {
  ServiceRun& run;
  int fd;
  uint64_t slot;
  ~SlotLease() {
    std::lock_guard lk(run.mu);
    run.open_fds.erase(fd);
    run.slots.release(slot);
  }
};

// Handles one connection that holds a slot, on the calling thread.
void serve_connection(const fw::AppHandle& app, ServiceRun& run, int fd, uint64_t slot,
                      const std::string& ip) noexcept {
  // Every read waits in poll within the connection's limits (the read
  // time-out among them), so the socket needs no time-out of its own.
  fw::guarded_thread(kLogTarget, "连接", [&] {
    Connection conn(fd, connection_limits(run.settings));
    conn.set_peer_ip(ip);
    SlotLease lease{run, fd, slot};
    // Trust only counts while the slot is held: a connection closed to
    // make room must not take its request in after all, as it can no
    // longer be answered.
    conn.set_on_trusted([&run, slot] {
      std::lock_guard lk(run.mu);
      auto* s = run.slots.find(slot);
      if (!s) return false;
      s->protected_ = true;
      return true;
    });
    conn.set_on_wait([&run, slot](bool waiting) {
      std::lock_guard lk(run.mu);
      if (auto* s = run.slots.find(slot)) s->waiting = waiting;
    });
    conn.set_on_received([&run, slot] {
      std::lock_guard lk(run.mu);
      if (auto* s = run.slots.find(slot)) s->received = true;
    });
    {
      // A toast the request brings is started once the phone has the end
      // of its answer: the wake-up of the thread that shows it stays off
      // the answer's way.
      notify::ToastStartLater toast_start_later;
      handle_connection(app, conn);
      conn.end_reply();
    }
    conn.finish(run.settings.drain);
  });
}

// A connection taken in, with its slot.
struct Admitted {
  int fd;
  uint64_t slot;
  std::string ip;  // as accept gave it
};

// Gives a connection a slot. Under `mu`.
Admitted give_slot(ServiceRun& run, int c, const std::string& ip, bool protected_) {
  run.open_fds.insert(c);
  const uint64_t slot = run.slots.take(c, ip, protected_);
  run.set_timed(true);
  return {c, slot, ip};
}

// Gives a connection a slot and lets go of `mu` (held by `lk`), then logs
// the connection that was closed to make room for it, if one was.
Admitted admit(const fw::AppHandle& app, ServiceRun& run, std::unique_lock<std::mutex>& lk, int c,
               const std::string& ip, bool protected_, bool reclaimed) {
  Admitted a = give_slot(run, c, ip, protected_);
  lk.unlock();
  if (reclaimed) peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "连接数已满，关闭最早的未完成请求");
  return a;
}

// Drops the waiting connections that may no more be served (see
// WaitingList::drop_stale). Under `mu`.
void drop_stale_waiting(const fw::AppHandle& app, ServiceRun& run, bool all) {
  run.waiting.drop_stale(app.clock().mono_now(), all);
}

// Closes a connection fresh from the kernel's queue at once, unread, after
// letting go of `mu` (held by `lk`), and logs why.
template <class... Args>
std::optional<Admitted> refuse(const fw::AppHandle& app, std::unique_lock<std::mutex>& lk, int c,
                               fmt::format_string<Args...> why, Args&&... args) {
  lk.unlock();
  refuse_connection(c);
  peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, why, std::forward<Args>(args)...);
  return std::nullopt;
}

// A connection fresh from the kernel's queue that cannot be handled now
// waits in `queue` for a slot, or, with every place there taken, is closed
// at once (first, `drop_stale`, the waiting ones that may no more be
// served are dropped to make places). Under `mu` (held by `lk`). Answers
// nothing: no connection is to be handled now.
std::optional<Admitted> wait_or_refuse(const fw::AppHandle& app, ServiceRun& run, std::unique_lock<std::mutex>& lk,
                                       WaitingList::Queue& queue, int c, std::string ip, bool drop_stale) {
  if (drop_stale && run.waiting.full(queue)) drop_stale_waiting(app, run, true);
  if (run.waiting.full(queue)) return refuse(app, lk, c, "连接数已满，关闭新连接");
  run.waiting.push(queue, {c, std::move(ip), app.clock().mono_now()});
  run.set_timed(true);
  return std::nullopt;
}

// Gives the connection that has waited longest a slot that is free or can
// be made free, when there is one; those that may no more be served are
// dropped on the way.
std::optional<Admitted> admit_waiting(const fw::AppHandle& app, ServiceRun& run) {
  if (run.waiting.count() == 0) return std::nullopt;
  std::unique_lock lk(run.mu);
  if (run.stop.load()) return std::nullopt;
  drop_stale_waiting(app, run, false);
  // A paired phone's connection goes first, unless its address holds all
  // its slots: then the next paired address's does (none waits behind
  // another address).
  auto& queue = run.waiting.paired().empty() ? run.waiting.strangers() : run.waiting.paired();
  const bool paired = &queue == &run.waiting.paired();
  auto it = queue.begin();
  if (paired) {
    if (!run.waiting.paired().empty()) drop_stale_waiting(app, run, true);
    it = std::find_if(queue.begin(), queue.end(), [&](const WaitingList::Waiting& w) {
      return run.slots.held_by(w.ip) < run.settings.max_connections_per_paired_address;
    });
  }
  if (it == queue.end()) return std::nullopt;
  bool reclaimed = false;
  if (!(paired ? run.slots.room_for_paired(reclaimed) : run.slots.room_for_one(reclaimed))) return std::nullopt;
  const WaitingList::Waiting w = *it;
  run.waiting.pop(queue, it);
  return admit(app, run, lk, w.fd, w.ip, paired, reclaimed);
}

// Takes in one connection fresh from the kernel's queue. A paired phone's
// is handled at once, with a slot made for it when all are held, or over
// the cap (within `max_paired_over_cap`) when none may be closed; it is
// never closed to make room and waits only when even that room is taken,
// ahead of every other address's, or when its address holds
// `max_connections_per_paired_address` slots already (then until one of
// them is given back). Its slots and waiting places together are bounded
// as any address's: its further connections are closed at once, unread.
// Any other address holds at most its share of the slots and the waiting
// places together: its further connections are closed at once, unread, so
// that one address cannot crowd out the rest. Otherwise the connection
// gets a free slot, or waits for one behind those that came before it;
// with the waiting places all taken it is closed at once as well. Answers
// the connection to handle now, if any.
std::optional<Admitted> take_connection(const fw::AppHandle& app, ServiceRun& run, int c, std::string ip) {
  const bool paired = !ip.empty() && is_paired_mobile(app, ip);
  std::unique_lock lk(run.mu);
  if (run.stop.load()) {
    lk.unlock();
    ::close(c);
    return std::nullopt;
  }
  bool reclaimed = false;
  const unsigned own_waiting = run.waiting.held_by(ip);
  const unsigned held = run.slots.held_by(ip) + own_waiting;
  if (paired) {
    if (held >= run.settings.max_connections_per_address)
      return refuse(app, lk, c, "已配对地址 {} 的连接数已满，关闭新连接", ip);
    if (!run.waiting.paired().empty()) drop_stale_waiting(app, run, false);
    // Its own earlier connections go first; other addresses' do not hold
    // it up.
    if (own_waiting == 0 && run.slots.held_by(ip) < run.settings.max_connections_per_paired_address &&
        run.slots.room_for_paired(reclaimed))
      return admit(app, run, lk, c, ip, true, reclaimed);
    return wait_or_refuse(app, run, lk, run.waiting.paired(), c, std::move(ip), false);
  }
  if (held >= run.settings.max_connections_per_address)
    return refuse(app, lk, c, "地址 {} 的连接数已满，关闭新连接", ip);
  if (run.waiting.total() != 0) drop_stale_waiting(app, run, false);
  if (run.waiting.total() == 0 && run.slots.room_for_one(reclaimed))
    return admit(app, run, lk, c, ip, false, reclaimed);
  return wait_or_refuse(app, run, lk, run.waiting.strangers(), c, std::move(ip), true);
}

void service_thread(std::shared_ptr<ServiceRun> run);

// Counts the calling thread as busy while it handles connections. When it
// was the last one waiting in accept, another thread is started first (as
// long as the threads stay within their bound), so that the kernel's queue
// goes on being emptied while this one works.
class Busy {
 public:
  explicit Busy(const std::shared_ptr<ServiceRun>& run) : run_(*run) {
    bool spawn = false;
    {
      std::lock_guard lk(run_.mu);
      spawn = run_.workers.start_work(!run_.stop.load() && !run_.accept_failed.load());
    }
    if (!spawn) return;
    try {
      std::thread(service_thread, run).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard lk(run_.mu);
        run_.workers.leave();
      }
      run_.cv.notify_all();
      fw::log::error(kLogTarget, "无法启动连接线程: {}", e.what());
    }
  }
  ~Busy() {
    std::lock_guard lk(run_.mu);
    run_.workers.end_work();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  ServiceRun& run_;
};

// Handles `first` and then, while a connection waits for the slot given
// back, that one: the thread that frees a slot serves whoever waits for it.
void handle_in_turn(const fw::AppHandle& app, const std::shared_ptr<ServiceRun>& run, Admitted first) {
  Busy busy(run);
  std::optional<Admitted> next = first;
  while (next) {
    serve_connection(app, *run, next->fd, next->slot, next->ip);
    next = admit_waiting(app, *run);
  }
}

// The accept's wait passed without a connection: the waiting connections
// get their turn, the counts of log floods that are over are written, and
// the thread ends when it is one too many and has long had nothing to do.
// At rest accept sleeps until the next connection. False: the thread ends.
bool look_after(const fw::AppHandle& app, const std::shared_ptr<ServiceRun>& run,
                std::chrono::steady_clock::time_point& last_work) {
  const bool pending = flush_peer_lines(app);
  if (auto a = admit_waiting(app, *run)) {
    handle_in_turn(app, run, *a);
    last_work = std::chrono::steady_clock::now();
  }
  std::lock_guard lk(run->mu);
  if (run->waiting.total() != 0) drop_stale_waiting(app, *run, true);
  if (run->workers.may_rest() && std::chrono::steady_clock::now() - last_work > kThreadRest) {
    run->workers.leave();
    return false;
  }
  if (!pending && run->slots.empty() && run->waiting.total() == 0 && run->workers.at_rest()) run->set_timed(false);
  return true;
}

// One service thread: takes connections and handles them until the
// service stops (in the program: for the life of the process), or it has
// had nothing to do for a while and others are left. Holds only a weak
// reference to the application, so the application can end.
void service_loop(const std::shared_ptr<ServiceRun>& run, bool& counted) {
  auto last_work = std::chrono::steady_clock::now();
  while (!run->stop.load() && !run->accept_failed.load()) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int c = run->accept(run->listen_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    const int e = errno;
    auto core = run->app.lock();
    if (!core) {
      if (c >= 0) ::close(c);
      return;
    }
    fw::AppHandle app(std::move(core));
    if (c >= 0) {
      auto admitted = take_connection(app, *run, c, ip_text(a, len));
      if (!admitted) admitted = admit_waiting(app, *run);
      if (admitted) handle_in_turn(app, run, *admitted);
      last_work = std::chrono::steady_clock::now();
      continue;
    }
    if (run->stop.load() || run->accept_failed.load()) return;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!look_after(app, run, last_work)) {
        counted = false;
        return;
      }
      continue;
    }
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EINVAL || e == EBADF) return;
    // Out of descriptors or memory: wait a while before the next.
    app = fw::AppHandle();
    std::unique_lock lk(run->mu);
    run->cv.wait_for(lk, run->settings.accept_backoff, [&] { return run->stop.load(); });
  }
}

// Accepting ended by a fault: the port is given back, the service counts
// as not running (so the next monitor start binds afresh) and the pages
// are told. The connections being handled go on.
void accept_failed(const std::shared_ptr<ServiceRun>& run, const std::string& why) {
  {
    std::lock_guard lk(run->mu);
    run->accept_failed.store(true);
    run->waiting.close_all();
    ::shutdown(run->listen_fd, SHUT_RDWR);
  }
  auto core = run->app.lock();
  if (!core) return;  // the application is going; its end waits for this thread
  fw::AppHandle app(std::move(core));
  auto& st = app.state<LocalServiceState>();
  {
    std::lock_guard lk(st.start_mu);
    if (st.run == run) {
      st.run.reset();
      st.running.store(false);
    }
  }
  app.emit(kStatusEvent, fw::Json(fmt::format("本地服务已停止: {}", why)));
}

void service_thread(std::shared_ptr<ServiceRun> run) {
  t_run = run.get();
  bool counted = true;
  fw::guarded_thread(
      kLogTarget, "本地接收服务", [&] { service_loop(run, counted); },
      [&](const std::string& why) { accept_failed(run, why); });
  if (counted) {
    std::lock_guard lk(run->mu);
    run->workers.leave();
  }
  run->cv.notify_all();
  t_run = nullptr;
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
  auto run = std::make_shared<ServiceRun>(settings);
  run->listen_fd = bound->fd;
  run->port = bound->port;
  run->accept = app.state<ServiceAccept>().call;
  run->app = app.core();

  // When not even the first service thread can be created the service
  // stays not started, so the next monitor start tries again.
  for (unsigned i = 0; i < kRestingThreads; ++i) {
    try {
      std::thread(service_thread, run).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard g(run->mu);
        run->workers.leave(kRestingThreads - i);
      }
      if (i > 0) break;
      st.start_error = e.what();
      fw::log::error(kLogTarget, "本地接收服务启动失败: {}", e.what());
      app.emit(kStatusEvent, fw::Json(fmt::format("本地服务启动失败: {}", e.what())));
      return;
    }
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
  if (run) shutdown_run(run);
}

}  // namespace pelno::lan
