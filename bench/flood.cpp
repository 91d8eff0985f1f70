// A connection flood from one address beside a paired phone: N processes
// (default 8) each open 300 connections from 127.0.0.2 and drop them again,
// every 50 ms, while the phone (127.0.5.1, paired by an earlier message)
// sends 30 messages whose head and body go 0.2 s apart. Prints, per run,
// how many of the 30 were answered 200, the flood's connections and the
// kernel's count of dropped handshakes (listen queue overflows, all
// sockets of the machine) during the run.
//
//   bench_flood [processes, default 8] [runs, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lan/service.hpp"
#include "testkit/test_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCode = "424242";
constexpr const char* kPhone = "127.0.5.1";
constexpr const char* kFlooder = "127.0.0.2";
constexpr int kPerRound = 300;
constexpr int kMessages = 30;
const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\"ok\"";

std::string message(int i) {
  std::string body = std::string(R"({"title":"洪水","message":"第)") + std::to_string(i) +
                     R"(条","package":"com.example.chat","pair_code":")" + kCode + "\"}";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The body of one flooding process: system calls only (it was forked from
// a process with threads), until it is killed. Counts its connections in
// `count` (shared memory).
[[noreturn]] void flood(uint16_t port, std::atomic<uint64_t>* count) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
  const sockaddr_in from = address(kFlooder, 0);
  const sockaddr_in to = address("127.0.0.1", port);
  int fds[kPerRound];
  for (;;) {
    int n = 0;
    for (int i = 0; i < kPerRound; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      int on = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        continue;
      }
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      fds[n++] = fd;
    }
    for (int i = 0; i < n; ++i) ::close(fds[i]);
    count->fetch_add(static_cast<uint64_t>(n));
    timespec pause{0, 50 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The phone's message: connect, head, 0.2 s, body, the reply to its end.
bool phone_message(uint16_t port, int i) {
  const std::string req = message(i);
  const size_t split = req.find("\r\n\r\n") + 4;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = address(kPhone, 0);
  const sockaddr_in to = address("127.0.0.1", port);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string reply;
  bool sent = ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
              ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              ::send(fd, req.data(), split, MSG_NOSIGNAL) == static_cast<ssize_t>(split);
  if (sent) {
    std::this_thread::sleep_for(200ms);
    sent = ::send(fd, req.data() + split, req.size() - split, MSG_NOSIGNAL) == static_cast<ssize_t>(req.size() - split);
  }
  if (sent) {
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply == kReply;
}

// TcpExtListenOverflows of /proc/net/netstat (0 when it cannot be read).
uint64_t listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::strtoull(value.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int processes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  ::signal(SIGPIPE, SIG_IGN);

  testkit::TestApp app;
  auto h = app.handle();
  h.state<pelno::lan::ServiceSettings>().bind_address = "127.0.0.1";
  auto cfg = pelno::config::load_config(h);
  cfg.pair_code = kCode;
  cfg.auto_play = false;
  if (!pelno::config::write_config(h, cfg)) return 1;
  pelno::lan::start_local_service(h, 0);
  const uint16_t port = pelno::lan::local_service_port(h);
  if (port == 0) return 1;
  // The phone pairs by its first message.
  if (!phone_message(port, 0)) {
    std::printf("the phone's first message was not answered\n");
    return 1;
  }

  auto* counts = static_cast<std::atomic<uint64_t>*>(::mmap(nullptr, sizeof(std::atomic<uint64_t>) * processes,
                                                            PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counts == MAP_FAILED) return 1;
  std::printf(
      "flood from %s: %d processes x %d connections every 50 ms; a paired phone's %d messages, head and "
      "body 0.2 s apart\n",
      kFlooder, processes, kPerRound, kMessages);
  int perfect = 0;
  for (int r = 1; r <= runs; ++r) {
    for (int p = 0; p < processes; ++p) new (&counts[p]) std::atomic<uint64_t>(0);
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
      pid_t pid = ::fork();
      if (pid == 0) flood(port, &counts[p]);
      if (pid > 0) pids.push_back(pid);
    }
    std::this_thread::sleep_for(500ms);  // the flood is under way
    const uint64_t overflows_before = listen_overflows();
    const auto t0 = Clock::now();
    int answered = 0, slow = 0;
    double slowest = 0;
    for (int i = 1; i <= kMessages; ++i) {
      const auto m0 = Clock::now();
      answered += phone_message(port, r * 100 + i);
      const double took = std::chrono::duration<double>(Clock::now() - m0).count();
      slowest = std::max(slowest, took);
      slow += took > 1.0;  // a handshake the kernel dropped waits a second for its retry
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t overflows = listen_overflows() - overflows_before;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    uint64_t flooded = 0;
    for (int p = 0; p < processes; ++p) flooded += counts[p].load();
    perfect += answered == kMessages;
    std::printf(
        "  run %d: answered %d of %d in %.1f s (slowest %.2f s, %d over 1 s); flood %llu connections (%.0f/s); "
        "listen overflows %llu\n",
        r, answered, kMessages, secs, slowest, slow, static_cast<unsigned long long>(flooded),
        static_cast<double>(flooded) / (secs + 0.5), static_cast<unsigned long long>(overflows));
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);  // the flood's leftovers drain
  }
  std::printf("all %d answered in %d of %d runs\n", kMessages, perfect, runs);
  pelno::lan::stop_local_service(h);
  return perfect == runs ? 0 : 2;
}
