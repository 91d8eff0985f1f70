// Message intake over loopback: messages per second and latency of the
// receive service, sequentially and with 16 concurrent clients (each a
// phone on an address of its own), measured against a reference server that
// does the least the job needs: four threads blocking in accept, each
// reading one request by its length, writing the reply and closing, with
// nothing else around it. Then the connection cap under load: 300 addresses
// x 20 messages at once (all must be answered), a paired phone sending head
// and body 0.2 s apart beside one churning address, and beside 300 idle plus
// 300 trickling connections; and one paired address opening 10,000
// connections: the threads of the process and how soon another paired
// phone is answered.
//
//   bench_intake [messages per run, default 4000] [rounds, default 7]
//
// Reference and service run in alternating rounds (which goes first
// alternates too); the ratio of each round is taken, and the ratios are
// printed as min / median / max.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "fw/page_bridge.hpp"
#include "testkit/test_app.hpp"
#include "lan/service.hpp"
#include "testkit/threads.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCode = "424242";
const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\"ok\"";

// ---- the reference server ----

class ReferenceServer {
 public:
  static constexpr int kThreads = 4;
  ReferenceServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~ReferenceServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes every thread in accept
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      serve(c);
    }
  }
  static void serve(int c) {
    std::string held;
    char buf[8192];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      held.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = held.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto cl = held.find("Content-Length: ");
          size_t len = cl == std::string::npos ? 0 : std::strtoul(held.c_str() + cl + 16, nullptr, 10);
          want = head_end + 4 + len;
        }
      }
      if (head_end != std::string::npos && held.size() >= want) break;
    }
    ::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    // As the service: the end of the reply at once, then the peer's close.
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ---- the client side ----

std::string request_bytes(int i) {
  std::string body = std::string(R"({"title":"基准","message":"第)") + std::to_string(i) +
                     R"(条消息","package":"com.example.chat","pair_code":")" + kCode + "\"}";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One message: connect, send, read the reply to the end. Latency in µs, or
// -1 when the reply was not the accepted one.
double one_message(uint16_t port, const std::string& req, const char* from = nullptr,
                   std::chrono::milliseconds head_pause = {}) {
  auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // With a pause, the head goes first and the body after it (a phone on a
  // slow link).
  const size_t split = head_pause.count() > 0 ? req.find("\r\n\r\n") + 4 : req.size();
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, req.data(), split, MSG_NOSIGNAL) == static_cast<ssize_t>(split);
  if (sent && split < req.size()) {
    std::this_thread::sleep_for(head_pause);
    sent = ::send(fd, req.data() + split, req.size() - split, MSG_NOSIGNAL) == static_cast<ssize_t>(req.size() - split);
  }
  if (sent) {
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply != kReply) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// CPU time of the whole process so far (every thread), in µs.
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct Figures {
  double per_second = 0;
  double cpu_us = 0;  // the process's CPU per message, clients included
  double p50_ms = 0;
  double p99_ms = 0;
  int failed = 0;
};

// Each client is a phone of its own, on an address of its own.
Figures run(uint16_t port, int total, int clients) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> failed{0};
  int each = total / clients;
  const double cpu0 = process_cpu_us();
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string from = "127.0.1." + std::to_string(c + 1);
      lat[c].reserve(each);
      for (int i = 0; i < each; ++i) {
        double us = one_message(port, request_bytes(c * each + i), from.c_str());
        if (us < 0)
          failed++;
        else
          lat[c].push_back(us);
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed.load();
  f.per_second = static_cast<double>(each * clients) / secs;
  f.cpu_us = (process_cpu_us() - cpu0) / (each * clients);
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2] / 1000.0;
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  return f;
}

// min / median / max of a list of figures.
std::string spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char buf[128];
  const double mid = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::string out;
  for (double x : {v.front(), mid, v.back()}) {
    std::snprintf(buf, sizeof buf, format, x);
    out += out.empty() ? "" : " / ";
    out += buf;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 4000;
  if (total < 16) total = 16;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  testkit::TestApp app;
  auto h = app.handle();
  // Events go where the program's go: handed, as text, to the host's loop
  // thread for the pages; none is kept (a test host's record of every
  // event grows without end in a long run, which the program never does).
  app.host().set_recording(false);
  app.host().add_listener([](const fw::headless::EmittedEvent& e) { (void)fw::bridge::payload_text(e.payload); });
  h.state<pelno::lan::ServiceSettings>().bind_address = "127.0.0.1";
  auto cfg = pelno::config::load_config(h);
  cfg.pair_code = kCode;
  cfg.auto_play = false;
  if (!pelno::config::write_config(h, cfg)) return 1;
  pelno::lan::start_local_service(h, 0);
  uint16_t service_port = pelno::lan::local_service_port(h);
  if (service_port == 0) return 1;
  ReferenceServer reference;

  // Warm both up (threads, caches, the store).
  run(reference.port(), 200, 4);
  run(service_port, 200, 4);

  std::printf("intake over loopback, %d messages per run, %d alternating rounds, auto_play off\n", total, rounds);
  for (int clients : {1, 16}) {
    std::vector<double> ratio, ref_rate, svc_rate, ref_p50, svc_p50, ref_p99, svc_p99, ref_cpu, svc_cpu;
    int ref_failed = 0, svc_failed = 0;
    for (int round = 0; round < rounds; ++round) {
      Figures l, s;
      if (round % 2 == 0) {
        l = run(reference.port(), total, clients);
        s = run(service_port, total, clients);
      } else {
        s = run(service_port, total, clients);
        l = run(reference.port(), total, clients);
      }
      ref_failed += l.failed;
      svc_failed += s.failed;
      ratio.push_back(s.per_second / l.per_second);
      ref_rate.push_back(l.per_second);
      svc_rate.push_back(s.per_second);
      ref_p50.push_back(l.p50_ms);
      svc_p50.push_back(s.p50_ms);
      ref_p99.push_back(l.p99_ms);
      ref_cpu.push_back(l.cpu_us);
      svc_cpu.push_back(s.cpu_us);
      svc_p99.push_back(s.p99_ms);
    }
    std::printf("%s (min / median / max of %d rounds):\n", clients == 1 ? "sequential" : "16 concurrent clients",
                rounds);
    std::printf("  reference        msg/s %s   p50 ms %s   p99 ms %s\n", spread(ref_rate, "%.0f").c_str(),
                spread(ref_p50, "%.3f").c_str(), spread(ref_p99, "%.3f").c_str());
    std::printf("  receive service  msg/s %s   p50 ms %s   p99 ms %s\n", spread(svc_rate, "%.0f").c_str(),
                spread(svc_p50, "%.3f").c_str(), spread(svc_p99, "%.3f").c_str());
    std::printf("  process CPU per message, clients included (µs): reference %s, service %s\n",
                spread(ref_cpu, "%.1f").c_str(), spread(svc_cpu, "%.1f").c_str());
    std::printf("  ratio (service / reference, per round): %s\n", spread(ratio, "%.2f").c_str());
    if (ref_failed + svc_failed) std::printf("  failures! reference %d, service %d\n", ref_failed, svc_failed);
  }

  // At the connection cap: 300 phones on 300 addresses, 20 messages each,
  // all at once. Every message must be answered.
  {
    constexpr int kPhones = 300, kEach = 20;
    std::vector<std::string> from(kPhones);
    for (int p = 0; p < kPhones; ++p)
      from[p] = "127.0." + std::to_string(10 + p / 200) + "." + std::to_string(1 + p % 200);
    std::atomic<int> answered{0};
    auto t0 = Clock::now();
    std::vector<std::thread> phones;
    for (int p = 0; p < kPhones; ++p)
      phones.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i)
          answered += one_message(service_port, request_bytes(p * kEach + i), from[p].c_str()) >= 0;
      });
    for (auto& t : phones) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("300 addresses x 20 messages at once:\n  answered %d of %d in %.2f s (%.0f msg/s)\n", answered.load(),
                kPhones * kEach, secs, kPhones * kEach / secs);
  }

  // A paired phone (it has sent before) whose head and body arrive 0.2 s
  // apart, while one other address churns connections as fast as it can.
  {
    const char* phone = "127.0.5.1";
    one_message(service_port, request_bytes(0), phone);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> churned{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t)
      churn.emplace_back([&] {
        while (!stop) {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in local{}, a{};
          local.sin_family = a.sin_family = AF_INET;
          ::inet_pton(AF_INET, "127.0.6.1", &local.sin_addr);
          ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
          a.sin_port = htons(service_port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) churned++;
          ::close(fd);
        }
      });
    constexpr int kMessages = 30;
    int answered = 0;
    double worst = 0;
    auto t0 = Clock::now();
    for (int i = 1; i <= kMessages; ++i) {
      double us = one_message(service_port, request_bytes(i), phone, 200ms);
      if (us >= 0) {
        ++answered;
        worst = std::max(worst, us);
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : churn) t.join();
    std::printf(
        "paired phone, head and body 0.2 s apart, beside one churning address:\n"
        "  answered %d of %d, slowest %.0f ms, %.0f churned connections a second\n",
        answered, kMessages, worst / 1000.0, static_cast<double>(churned.load()) / secs);
  }

  // Last round's slow senders: 300 idle and 300 trickling connections,
  // one of each per address; how long a paired phone's message takes.
  {
    const char* phone = "127.0.5.2";
    one_message(service_port, request_bytes(0), phone);
    auto open_from = [&](const std::string& from) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{}, a{};
      local.sin_family = a.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      a.sin_port = htons(service_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      return fd;
    };
    std::vector<int> idle, trickling;
    for (int i = 0; i < 300; ++i) {
      const std::string from = "127.0." + std::to_string(20 + i / 200) + "." + std::to_string(1 + i % 200);
      idle.push_back(open_from(from));
      trickling.push_back(open_from(from));
      const std::string start = "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{";
      ::send(trickling.back(), start.data(), start.size(), MSG_NOSIGNAL);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (!stop) {
        for (int fd : trickling) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(1s);  // the strangers have held their slots a while
    double worst = 0;
    int answered = 0;
    for (int i = 1; i <= 5; ++i) {
      double us = one_message(service_port, request_bytes(i), phone);
      if (us >= 0) ++answered;
      worst = std::max(worst, us);
    }
    stop = true;
    trickle.join();
    for (int fd : idle) ::close(fd);
    for (int fd : trickling) ::close(fd);
    std::printf("paired phone beside 300 idle and 300 trickling connections:\n  answered %d of 5, slowest %.0f ms\n",
                answered, worst / 1000.0);
  }

  // One paired address opens 10,000 connections and keeps them open (a
  // device that took a paired phone's address while it is away, or a phone
  // app gone wrong): the threads of the process, and how soon another
  // paired phone is answered meanwhile.
  {
    const char* taken = "127.0.5.3";
    const char* other = "127.0.5.4";
    one_message(service_port, request_bytes(0), taken);
    one_message(service_port, request_bytes(0), other);
    constexpr int kConnections = 10000;
    const int before = testkit::thread_count();
    int most = before;
    std::vector<int> held;
    held.reserve(kConnections);
    int opened = 0;
    for (int i = 0; i < kConnections; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      sockaddr_in local{}, a{};
      local.sin_family = a.sin_family = AF_INET;
      ::inet_pton(AF_INET, taken, &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      a.sin_port = htons(service_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      opened += ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      held.push_back(fd);
      if (i % 250 == 0) most = std::max(most, testkit::thread_count());
    }
    most = std::max(most, testkit::thread_count());
    double worst = 0;
    int answered = 0;
    for (int i = 1; i <= 5; ++i) {
      double us = one_message(service_port, request_bytes(i), other);
      if (us >= 0) ++answered;
      worst = std::max(worst, us < 0 ? 0 : us);
    }
    most = std::max(most, testkit::thread_count());
    for (int fd : held) ::close(fd);
    std::printf(
        "one paired address opening %d connections (%d connected):\n"
        "  threads %d before, at most %d while they were open; another paired phone answered %d of 5, "
        "slowest %.0f ms\n",
        kConnections, opened, before, most, answered, worst / 1000.0);
  }

  pelno::lan::stop_local_service(h);
  return 0;
}
