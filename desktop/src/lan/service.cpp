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
  int listen_fd = -1;
  uint16_t port = 0;
  ServiceSettings settings;
  std::function<int(int, sockaddr*, socklen_t*, int)> accept;
  std::weak_ptr<fw::AppCore> app;
  std::atomic<bool> stop{false};
  // Accepting ended by a fault: the threads leave, the connections being
  // handled go on.
  std::atomic<bool> accept_failed{false};

  std::mutex mu;
  std::condition_variable cv;
  unsigned threads = 0;  // service threads alive
  unsigned idle = 0;     // of them, those not handling a connection
  // Whether accept wakes after `accept_backoff` to look after the waiting
  // connections and the log (while anything is open, waiting or pending);
  // at rest it sleeps until the next connection.
  bool timed = false;
  std::set<int> open_fds;

  // At most this many threads: one for each slot (paired phones' over the
  // cap included) and those left waiting in accept.
  unsigned max_threads() const { return settings.max_connections + settings.max_paired_over_cap + kRestingThreads; }

  // The connections that hold a slot, by the order they were taken in. A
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
  // accepted, not read, waiting for a slot in the order they came, each
  // with the time it came (by the application's clock). Paired phones'
  // connections wait only when even the room over the cap is taken, and
  // in a list of their own that goes first.
  struct Waiting {
    int fd;
    std::string ip;
    fw::Clock::MonoTime since;
  };
  std::deque<Waiting> waiting;
  std::deque<Waiting> paired_waiting;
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

  size_t waiting_total() const { return waiting.size() + paired_waiting.size(); }

  void push_waiting(std::deque<Waiting>& list, Waiting w) {
    ++waiting_of_ip[w.ip];
    list.push_back(std::move(w));
    waiting_count.store(waiting_total());
  }

  void pop_waiting(std::deque<Waiting>& list, std::deque<Waiting>::iterator it) {
    if (auto c = waiting_of_ip.find(it->ip); c != waiting_of_ip.end() && --c->second == 0) waiting_of_ip.erase(c);
    list.erase(it);
    waiting_count.store(waiting_total());
  }

  void close_waiting() {
    for (auto* list : {&waiting, &paired_waiting}) {
      for (const auto& w : *list) ::close(w.fd);
      list->clear();
    }
    waiting_of_ip.clear();
    waiting_count.store(0);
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
  // one before one that is sending, the oldest first. Answers whether one
  // was closed. Called under `mu`.
  bool reclaim_slot(std::chrono::steady_clock::time_point now) {
    auto best = slots.end();
    unsigned best_count = 0;
    bool best_idle = false;
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      const Slot& s = it->second;
      if (s.protected_ || now - s.since < settings.reclaim_grace) continue;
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

  // Whether a slot is free for one more connection, or was made free by
  // closing one that keeps the service waiting (`reclaimed`). Under `mu`.
  bool room_for_one(bool& reclaimed) {
    if (slots.size() < settings.max_connections) return true;
    reclaimed = reclaim_slot(std::chrono::steady_clock::now());
    return reclaimed;
  }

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
    close_waiting();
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
    run->close_waiting();
    // Wakes every thread waiting in accept (it fails from now on).
    ::shutdown(run->listen_fd, SHUT_RDWR);
  }
  run->cv.notify_all();
  // Every service thread ends, but the one this is called on (the
  // application can end on one of them).
  const unsigned self = t_run == run.get() ? 1 : 0;
  std::unique_lock lk(run->mu);
  run->cv.wait(lk, [&] { return run->threads <= self; });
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

// Closes a connection that is not taken in, at once and without reading
// it: a reset, so that nothing of it lingers on this side.
void refuse_connection(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// Whether the peer of a connection that was never read has gone: it reset
// the connection, or closed its side (the end is seen behind the bytes it
// sent before it). Its request is then not served: the phone has given up
// and may send it again. Only a request that has no declared length, whose
// body ends where the peer closes its side, still counts when it is there
// whole.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  if (!(p.revents & POLLRDHUP)) return false;
  char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return true;
  const std::string_view held(buf, static_cast<size_t>(n));
  const auto end = held.find("\r\n\r\n");
  if (end == std::string_view::npos) return true;
  const auto req = parse_head(RawHead{std::string(held.substr(0, end)), {}});
  return !req || declared_length(req->headers).has_value();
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
    run.release_slot(slot);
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
      auto it = run.slots.find(slot);
      if (it == run.slots.end()) return false;
      it->second.protected_ = true;
      return true;
    });
    conn.set_on_wait([&run, slot](bool waiting) {
      std::lock_guard lk(run.mu);
      if (auto it = run.slots.find(slot); it != run.slots.end()) it->second.waiting = waiting;
    });
    conn.set_on_received([&run, slot] {
      std::lock_guard lk(run.mu);
      if (auto it = run.slots.find(slot); it != run.slots.end()) it->second.received = true;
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
  const uint64_t slot = run.next_slot++;
  run.add_slot(slot, ServiceRun::Slot{c, ip, std::chrono::steady_clock::now(), protected_});
  run.set_timed(true);
  return {c, slot, ip};
}

void log_reclaimed(const fw::AppHandle& app, bool reclaimed) {
  if (reclaimed) peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "连接数已满，关闭最早的未完成请求");
}

// Drops the waiting connections that may no more be served: those that
// have waited longer than a phone waits for its answer (reset) and those
// whose peer has gone. Only the oldest is looked at, unless `all`. Under
// `mu`.
void drop_stale_waiting(const fw::AppHandle& app, ServiceRun& run, bool all) {
  const auto now = app.clock().mono_now();
  for (auto* list : {&run.paired_waiting, &run.waiting}) {
    for (auto it = list->begin(); it != list->end();) {
      const bool expired = now - it->since > run.settings.max_wait;
      if (expired || peer_gone(it->fd)) {
        refuse_connection(it->fd);
        const auto at = it - list->begin();
        run.pop_waiting(*list, it);
        it = list->begin() + at;
        continue;
      }
      if (!all) break;
      ++it;
    }
  }
}

// Room for a paired phone's connection: a free slot, one made free, or
// room over the cap. Under `mu`.
bool room_for_paired(ServiceRun& run, bool& reclaimed) {
  return run.room_for_one(reclaimed) ||
         run.slots.size() < run.settings.max_connections + run.settings.max_paired_over_cap;
}

// Gives the connection that has waited longest a slot that is free or can
// be made free, when there is one; those that may no more be served are
// dropped on the way.
std::optional<Admitted> admit_waiting(const fw::AppHandle& app, ServiceRun& run) {
  if (run.waiting_count.load() == 0) return std::nullopt;
  std::unique_lock lk(run.mu);
  if (run.stop.load()) return std::nullopt;
  drop_stale_waiting(app, run, false);
  // A paired phone's connection goes first, unless its address holds all
  // its slots: then the next paired address's does (none waits behind
  // another address).
  auto& list = run.paired_waiting.empty() ? run.waiting : run.paired_waiting;
  const bool paired = &list == &run.paired_waiting;
  auto it = list.begin();
  if (paired) {
    if (!run.paired_waiting.empty()) drop_stale_waiting(app, run, true);
    it = std::find_if(list.begin(), list.end(), [&](const ServiceRun::Waiting& w) {
      return run.slots_held_by(w.ip) < run.settings.max_connections_per_paired_address;
    });
  }
  if (it == list.end()) return std::nullopt;
  bool reclaimed = false;
  if (!(paired ? room_for_paired(run, reclaimed) : run.room_for_one(reclaimed))) return std::nullopt;
  const ServiceRun::Waiting w = *it;
  run.pop_waiting(list, it);
  Admitted a = give_slot(run, w.fd, w.ip, paired);
  lk.unlock();
  log_reclaimed(app, reclaimed);
  return a;
}

// Takes in one connection fresh from the kernel's queue. A paired phone's
// is handled at once, with a slot made for it when all are held, or over
// the cap (within `max_paired_over_cap`) when none may be closed; it is
// never closed to make room and waits only when even that room is taken,
// ahead of every other address's, or when its address holds
// `max_connections_per_paired_address` slots already (then until one of
// them is given back). Its slots and waiting places together are bounded
// as any address's: its further connections are closed at once, unread. Any other address holds at most its share of
// the slots and the waiting places together: its further connections are
// closed at once, unread, so that one address cannot crowd out the rest.
// Otherwise the connection gets a free slot, or waits for one behind those
// that came before it; with the waiting places all taken it is closed at
// once as well. Answers the connection to handle now, if any.
std::optional<Admitted> take_connection(const fw::AppHandle& app, ServiceRun& run, int c, std::string ip) {
  const bool paired = !ip.empty() && is_paired_mobile(app, ip);
  std::unique_lock lk(run.mu);
  if (run.stop.load()) {
    lk.unlock();
    ::close(c);
    return std::nullopt;
  }
  bool reclaimed = false;
  auto w = run.waiting_of_ip.find(ip);
  const unsigned held = run.slots_held_by(ip) + (w == run.waiting_of_ip.end() ? 0 : w->second);
  if (paired) {
    if (held >= run.settings.max_connections_per_address) {
      lk.unlock();
      refuse_connection(c);
      peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "已配对地址 {} 的连接数已满，关闭新连接", ip);
      return std::nullopt;
    }
    if (!run.paired_waiting.empty()) drop_stale_waiting(app, run, false);
    // Its own earlier connections go first; other addresses' do not hold
    // it up.
    const bool own_waiting = w != run.waiting_of_ip.end() && w->second != 0;
    if (!own_waiting && run.slots_held_by(ip) < run.settings.max_connections_per_paired_address &&
        room_for_paired(run, reclaimed)) {
      Admitted a = give_slot(run, c, ip, true);
      lk.unlock();
      log_reclaimed(app, reclaimed);
      return a;
    }
    if (run.paired_waiting.size() >= run.settings.max_waiting) {
      lk.unlock();
      refuse_connection(c);
      peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "连接数已满，关闭新连接");
      return std::nullopt;
    }
    run.push_waiting(run.paired_waiting, {c, std::move(ip), app.clock().mono_now()});
    run.set_timed(true);
    return std::nullopt;
  }
  if (held >= run.settings.max_connections_per_address) {
    lk.unlock();
    refuse_connection(c);
    peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "地址 {} 的连接数已满，关闭新连接", ip);
    return std::nullopt;
  }
  if (run.waiting_total() != 0) drop_stale_waiting(app, run, false);
  if (run.waiting_total() == 0 && run.room_for_one(reclaimed)) {
    Admitted a = give_slot(run, c, ip, false);
    lk.unlock();
    log_reclaimed(app, reclaimed);
    return a;
  }
  if (run.waiting.size() >= run.settings.max_waiting) drop_stale_waiting(app, run, true);
  if (run.waiting.size() >= run.settings.max_waiting) {
    lk.unlock();
    refuse_connection(c);
    peer_log(app, PeerLine::Reclaimed, fw::log::Level::Warn, "连接数已满，关闭新连接");
    return std::nullopt;
  }
  run.push_waiting(run.waiting, {c, std::move(ip), app.clock().mono_now()});
  run.set_timed(true);
  return std::nullopt;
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
      --run_.idle;
      if (run_.idle == 0 && run_.threads < run_.max_threads() && !run_.stop.load() && !run_.accept_failed.load()) {
        spawn = true;
        ++run_.threads;
        ++run_.idle;
      }
    }
    if (!spawn) return;
    try {
      std::thread(service_thread, run).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard lk(run_.mu);
        --run_.threads;
        --run_.idle;
      }
      run_.cv.notify_all();
      fw::log::error(kLogTarget, "无法启动连接线程: {}", e.what());
    }
  }
  ~Busy() {
    std::lock_guard lk(run_.mu);
    ++run_.idle;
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
  if (run->waiting_total() != 0) drop_stale_waiting(app, *run, true);
  if (run->threads > kRestingThreads && run->idle > 1 && std::chrono::steady_clock::now() - last_work > kThreadRest) {
    --run->threads;
    --run->idle;
    return false;
  }
  if (!pending && run->slots.empty() && run->waiting_total() == 0 && run->threads <= kRestingThreads)
    run->set_timed(false);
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
    run->close_waiting();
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
    --run->threads;
    --run->idle;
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
  auto run = std::make_shared<ServiceRun>();
  run->listen_fd = bound->fd;
  run->port = bound->port;
  run->settings = settings;
  run->accept = app.state<ServiceAccept>().call;
  run->app = app.core();
  run->threads = run->idle = kRestingThreads;

  // When not even the first service thread can be created the service
  // stays not started, so the next monitor start tries again.
  for (unsigned i = 0; i < kRestingThreads; ++i) {
    try {
      std::thread(service_thread, run).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard g(run->mu);
        run->threads -= kRestingThreads - i;
        run->idle -= kRestingThreads - i;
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
