// The paired phones: the registry, its store key, registration and the
// online probe; and the start of the discovery service.
#include "lan/peers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "config/config.hpp"
#include "fw/commands.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "lan/discovery.hpp"
#include "lan/discovery_settings.hpp"
#include "lan/log_target.hpp"

namespace pelno::lan {

namespace {

// Paired phones live in one map keyed by IP text, which registration, the lookups and the probe
// share under `mu`. register_mobile changes the map and then has persist write the whole list to
// the store; start_discovery_service loads that list back and starts the probe and discovery
// threads. The probe loop copies its targets, connects to them without the lock and then writes
// the online flags back. Each run of the service has a generation number, and the probe loop ends
// once its own is no longer active.
constexpr const char* kStoreKey = "paired_mobiles";
constexpr size_t kDeviceNameChars = 12;

// The process-wide table of paired phones, keyed by IP text.
struct PairedMobileRegistry {
  std::mutex mu;
  std::map<std::string, MobilePeer> peers;
  uint64_t changes = 0;  // registrations so far, under `mu`
  // Held across "snapshot, set, save" so that the store always ends with
  // the newest list, whatever order two registrations finish in.
  std::mutex persist_mu;
  uint64_t saved = 0;  // the registrations the last save held, under `persist_mu`
};

PairedMobileRegistry& registry(const fw::AppHandle& app) { return app.state<PairedMobileRegistry>(); }

// The first `n` characters (UTF-8 sequences) of `s`.
std::string first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted and the cut
    // falls just before character n + 1. For "añb" and n = 2 the result is the three bytes of
    // "añ".
    if ((b & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

void persist(const fw::AppHandle& app) {
  auto& reg = registry(app);
  // Lock order: `persist_mu` first, `mu` inside it. Calling persist with `mu` held would deadlock.
  // `mu` is released again before the store is touched, so lookups do not wait for a save.
  std::lock_guard persist_lock(reg.persist_mu);
  uint64_t upto;
  std::vector<MobilePeer> peers;
  {
    std::lock_guard lk(reg.mu);
    // Read in the same locked step as the copy of the peers, so `saved` cannot claim a
    // registration that the written list lacks. If three phones register before the first save
    // takes its copy, that save records 3 and the other two calls return here.
    upto = reg.changes;
    // A save that began after this registration has already written it:
    // many phones pairing at once cost a few saves, not one each in a queue.
    if (upto <= reg.saved) return;
    for (const auto& [ip, p] : reg.peers) peers.push_back(p);
  }
  fw::Json list = fw::Json::array();
  for (const auto& p : peers) list.push_back(mobile_peer_to_json(p));
  auto store = app.store(config::kStoreName);
  if (!store) return;
  (*store)->set(kStoreKey, std::move(list));
  // A failed save is tried again by the next registration.
  if ((*store)->save()) reg.saved = upto;
}

std::string type_name(const fw::Json& v) {
  switch (v.type()) {
    case fw::Json::value_t::null: return "null";
    case fw::Json::value_t::boolean: return "boolean";
    case fw::Json::value_t::string: return "string";
    case fw::Json::value_t::array: return "sequence";
    case fw::Json::value_t::object: return "map";
    case fw::Json::value_t::number_float: return "floating point";
    // Signed and unsigned integers are separate JSON types and both end up here.
    default: return "integer";
  }
}

fw::Result<MobilePeer> peer_from_values(const fw::Json& id, const fw::Json& file_server, const fw::Json& ip,
                                        const fw::Json& last_seen, const fw::Json& device_name,
                                        const fw::Json& online) {
  MobilePeer p;
  // All six values are read before the peer is filled, in field order, so with several bad values
  // the first one decides the error.
  PELNO_TRY(a, fw::read_json<std::string>(id));
  PELNO_TRY(b, fw::read_json<std::string>(file_server));
  PELNO_TRY(c, fw::read_json<std::string>(ip));
  PELNO_TRY(d, fw::read_json<uint64_t>(last_seen));
  PELNO_TRY(e, fw::read_json<std::string>(device_name));
  PELNO_TRY(f, fw::read_json<bool>(online));
  p.id = std::move(*a);
  p.file_server = std::move(*b);
  p.ip = std::move(*c);
  p.last_seen = *d;
  p.device_name = std::move(*e);
  p.online = *f;
  return p;
}

}  // namespace

fw::Json mobile_peer_to_json(const MobilePeer& p) {
  fw::Json j = fw::Json::object();
  j["id"] = p.id;
  j["file_server"] = p.file_server;
  j["ip"] = p.ip;
  j["last_seen"] = p.last_seen;
  j["device_name"] = p.device_name;
  j["online"] = p.online;
  return j;
}

fw::Result<MobilePeer> mobile_peer_from_json(const fw::Json& v) {
  // Two shapes are accepted: an object that has all of these keys, where extra ones are ignored,
  // or an array of exactly six values taken by position in this same order.
  static const char* const kKeys[] = {"id", "file_server", "ip", "last_seen", "device_name", "online"};
  if (v.is_object()) {
    for (const char* k : kKeys) {
      if (!v.contains(k)) return fw::err(fw::missing_field(k));
    }
    return peer_from_values(v.at("id"), v.at("file_server"), v.at("ip"), v.at("last_seen"), v.at("device_name"),
                            v.at("online"));
  }
  if (v.is_array()) {
    if (v.size() != 6) return fw::err(fmt::format("invalid length {}, expected 6 elements", v.size()));
    return peer_from_values(v[0], v[1], v[2], v[3], v[4], v[5]);
  }
  return fw::err(fmt::format("invalid type: {}, expected struct MobilePeer", type_name(v)));
}

fw::Result<std::vector<MobilePeer>> mobile_peers_from_json(const fw::Json& v) {
  if (!v.is_array()) return fw::err(fmt::format("invalid type: {}, expected a sequence", type_name(v)));
  std::vector<MobilePeer> out;
  out.reserve(v.size());
  for (const auto& el : v) {
    // One bad element fails the whole list; there is no partial result.
    PELNO_TRY(p, mobile_peer_from_json(el));
    out.push_back(std::move(*p));
  }
  return out;
}

std::string device_name_for(std::string_view ip, const std::optional<std::string>& name) {
  // The suffix is the number after the last dot, padded to two digits: an address ending in .7
  // with the name "My Phone" gives "MyPhone-07", and one ending in .112 keeps all three digits. A
  // tail that is not a number gives "00". A name that is empty once its whitespace is gone falls
  // back to "Device-07".
  auto dot = ip.rfind('.');
  std::string_view last = dot == std::string_view::npos ? ip : ip.substr(dot + 1);
  auto n = fw::parse_unsigned(last, 0xFFFFFFFFull);
  const std::string suffix = n ? fmt::format("{:02}", *n) : std::string("00");
  if (name) {
    std::string kept = first_chars(fw::remove_whitespace(*name), kDeviceNameChars);
    if (!kept.empty()) return fmt::format("{}-{}", kept, suffix);
  }
  return fmt::format("Device-{}", suffix);
}

uint16_t file_server_port(std::string_view file_server) {
  // The port is whatever follows the last colon, less trailing slashes: "host:8080/" gives 8080.
  // Without a port the tail is not a number and the default is used. The limit of 0xFFFF keeps the
  // cast below from cutting off a larger value.
  auto colon = file_server.rfind(':');
  std::string_view tail = colon == std::string_view::npos ? file_server : file_server.substr(colon + 1);
  while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
  auto n = fw::parse_unsigned(tail, 0xFFFF);
  return n ? static_cast<uint16_t>(*n) : kDefaultPhoneFilePort;
}

void register_mobile(const fw::AppHandle& app, const std::string& ip, uint16_t port,
                     const std::optional<std::string>& name) {
  MobilePeer p;
  p.id = fmt::format("{}:{}", ip, port);
  p.file_server = fmt::format("http://{}:{}", ip, port);
  p.ip = ip;
  const int64_t now = app.clock().unix_seconds();
  // A clock set before 1970 gives 0 here; a plain cast would turn the negative value into a huge
  // one.
  p.last_seen = now > 0 ? static_cast<uint64_t>(now) : 0;
  p.device_name = device_name_for(ip, name);
  p.online = true;
  {
    auto& reg = registry(app);
    std::lock_guard lk(reg.mu);
    // Assignment replaces an earlier entry of the same address, so a phone that pairs again
    // updates its port and name instead of appearing twice. The change is counted under the same
    // lock, which is how persist knows there is something new to write.
    reg.peers[ip] = std::move(p);
    ++reg.changes;
  }
  // Must run after the block above has released `mu`, because persist locks it itself.
  persist(app);
  fw::log::info(kLogTarget, "已注册并持久化手机设备: {}", ip);
}

void on_mobile_seen(const fw::AppHandle& app, const std::string& ip) {
  {
    auto& reg = registry(app);
    std::lock_guard lk(reg.mu);
    // A known phone is left as it is: registering it from here would replace its port and name
    // with the defaults.
    if (reg.peers.count(ip)) return;
  }
  register_mobile(app, ip, kDefaultPhoneFilePort, std::nullopt);
  app.emit("mobile-discovered", fw::Json{{"ip", ip}, {"file_port", kDefaultPhoneFilePort}});
}

std::vector<MobilePeer> list_paired_mobiles(const fw::AppHandle& app) {
  auto& reg = registry(app);
  std::lock_guard lk(reg.mu);
  std::vector<MobilePeer> out;
  out.reserve(reg.peers.size());
  for (const auto& [ip, p] : reg.peers) out.push_back(p);
  return out;
}

bool is_paired_mobile(const fw::AppHandle& app, const std::string& ip) {
  auto& reg = registry(app);
  std::lock_guard lk(reg.mu);
  return reg.peers.count(ip) != 0;
}

std::vector<std::pair<std::string, uint16_t>> collect_probe_targets(const fw::AppHandle& app) {
  auto& reg = registry(app);
  // The targets are copied out so that the probe, which may spend a full connect timeout on each
  // phone, does not hold up registrations and lookups.
  std::lock_guard lk(reg.mu);
  std::vector<std::pair<std::string, uint16_t>> out;
  out.reserve(reg.peers.size());
  for (const auto& [ip, p] : reg.peers) out.emplace_back(p.ip, file_server_port(p.file_server));
  return out;
}

// Online means that a TCP connection to the port could be made within the timeout; no data is
// sent. Text that is not an IPv4 address counts as offline.
bool probe_file_service(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool online = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    online = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The time left is worked out anew on each round, so a poll interrupted by a signal does not
      // extend the total wait. It is held at 0 because a negative timeout would make poll wait
      // without limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        // The socket also becomes ready when the connection fails, for example when it is refused,
        // so readiness alone proves nothing; SO_ERROR of 0 is what shows success. A timeout skips
        // this and leaves the phone offline.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        online = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return online;
}

void online_probe_loop(const fw::AppHandle& app, uint64_t gen) {
  auto& st = discovery_state(app);
  const auto settings = app.state<DiscoverySettings>();
  for (;;) {
    if (!st.active(gen)) {
      fw::log::info(kLogTarget, "在线探测任务已停止");
      return;
    }
    auto targets = collect_probe_targets(app);
    if (!targets.empty()) {
      std::vector<std::pair<std::string, bool>> results;
      results.reserve(targets.size());
      for (const auto& [ip, port] : targets) {
        // Checked before each phone, so a stop waits for one connect at most and not for the whole
        // round.
        if (!st.active(gen)) break;
        results.emplace_back(ip, probe_file_service(ip, port, settings.probe_connect_timeout));
      }
      // A round cut short by a stop has fewer results than targets and is thrown away whole: no
      // flags are changed and no event is sent.
      if (results.size() == targets.size()) {
        {
          auto& reg = registry(app);
          std::lock_guard lk(reg.mu);
          for (const auto& [ip, online] : results) {
            // The lock was free during the probing, so the entry is looked up again; find makes
            // sure that writing a flag never creates an entry.
            auto it = reg.peers.find(ip);
            if (it != reg.peers.end()) it->second.online = online;
          }
        }
        app.emit("paired-mobiles-updated", fw::Json::object());
      }
    }
    // The pause, ended at once when the service stops (the stop notifies).
    std::unique_lock lk(st.mu);
    // The condition is tested before the first wait as well, so a stop that came during the
    // probing is not slept through.
    st.cv.wait_for(lk, settings.probe_pause, [&] { return !st.active(gen); });
  }
}

void start_discovery_service(const fw::AppHandle& app) {
  const auto cfg = config::load_config(app);
  if (!cfg.enabled) {
    fw::log::info(kLogTarget, "监控未启用，不启动局域网发现服务");
    return;
  }
  auto& st = discovery_state(app);
  bool expected = false;
  // Testing and setting the flag is one atomic step, so of two starts that arrive together only
  // one goes on to create threads.
  if (!st.running.compare_exchange_strong(expected, true)) {
    fw::log::info(kLogTarget, "发现服务已在运行");
    return;
  }
  // The threads below capture this number, so a loop left over from an earlier run can tell that
  // it is no longer the current one.
  const uint64_t gen = ++st.generation;
  {
    std::lock_guard lk(st.mu);
    // Reset before the threads are spawned, so that nothing they write here is wiped.
    st.bound_port = 0;
    st.bind_failed = false;
  }

  auto store = app.store(config::kStoreName);
  if (!store) {
    fw::log::warn(kLogTarget, "加载已配对设备失败: {}", store.error());
  } else {
    std::vector<MobilePeer> stored;
    // A key that is missing, is not an array or does not read as a list of peers leaves `stored`
    // empty, and the start goes on without restored phones.
    if (auto v = (*store)->get(kStoreKey); v && v->is_array()) {
      if (auto list = mobile_peers_from_json(*v)) stored = std::move(*list);
    }
    {
      auto& reg = registry(app);
      std::lock_guard lk(reg.mu);
      for (auto& p : stored) {
        MobilePeer restored = p;
        // The saved flag describes the moment of the save; a phone counts as offline until a probe
        // reaches it. `changes` is not raised, since this list came from the store and needs no
        // new save.
        restored.online = false;
        reg.peers[restored.ip] = std::move(restored);
      }
    }
    if (!stored.empty()) fw::log::info(kLogTarget, "从磁盘恢复了 {} 个已配对设备", stored.size());
  }

  (void)spawn_service_thread(app, "在线探测", [gen](const fw::AppHandle& a) { online_probe_loop(a, gen); });
  const uint16_t file_port = cfg.file_port;
  // On failure the flag is cleared only while the generation is still this run's own; otherwise it
  // would belong to a later start.
  if (!spawn_service_thread(app, "局域网发现",
                            [file_port, gen](const fw::AppHandle& a) { discovery_loop(a, file_port, gen); })) {
    // Without the discovery thread nothing would ever clear the flag: let
    // the next monitor start try again (this also ends the probe).
    if (st.generation.load() == gen) st.running.store(false);
    // Wakes the probe if it is in its pause, so that it need not sit out the rest of it.
    st.cv.notify_all();
  }
}

}  // namespace pelno::lan
