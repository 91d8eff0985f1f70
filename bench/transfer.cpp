// File transfer throughput over loopback, in one run:
//  - receiving an upload into a tmpfs folder and into a disk folder, against
//    a plain receive-and-write loop (the machine's limit for that folder);
//  - sending a file to a discarding sink, against a plain send loop in this
//    process (the same request, the file read and written to the socket in
//    64 KiB pieces: the machine's limit for that send).
// Small sizes repeat each transfer (up to 200 times, 256 MiB in all) and
// take the median time. Prints MB/s (10^6 bytes per second), each ratio as
// our time over the reference's (1.00 = as fast, higher = slower) and the
// receiver's peak memory growth. Usage: bench_transfer [--size N[K|M|G]]
// (default 1G).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_app.hpp"
#include "lan/peers.hpp"
#include "lan/send.hpp"
#include "lan/service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCode = "135790";
constexpr const char* kBoundary = "----BenchBoundary";
constexpr size_t kPattern = 1 << 20;

// Only the first character after the number counts, in either case, and the units are powers of
// 1024: "2M" gives 2 * 1048576 = 2097152, and "1.5G" gives 1610612736. With no unit the number is
// taken as bytes; text that holds no number gives 0.
uint64_t parse_size(const char* s) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  switch (end && *end ? *end : ' ') {
    case 'k':
    case 'K': v *= 1024; break;
    case 'm':
    case 'M': v *= 1024 * 1024; break;
    case 'g':
    case 'G': v *= 1024.0 * 1024 * 1024; break;
    default: break;
  }
  return static_cast<uint64_t>(v);
}

// One MiB of repeatable pseudo-random bytes, built on the first call and shared by reference after
// that. The sequence has a fixed seed, so each run of the benchmark moves the same content.
const std::vector<char>& pattern() {
  static std::vector<char> p = [] {
    std::vector<char> v(kPattern);
    uint32_t x = 12345;
    for (auto& c : v) {
      x = x * 1103515245 + 12345;
      // The byte comes from bits 16 to 23, since the low bits of such a generator repeat after
      // very short periods.
      c = static_cast<char>(x >> 16);
    }
    return v;
  }();
  return p;
}

// The port in the zeroed address is 0, so the kernel picks a free one, which is read back into
// `port`. The socket is already listening on return, so a client may connect before anyone calls
// accept. The caller closes the descriptor.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// A send may take only part of the buffer, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE, and that error ends the benchmark
// here.
void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Sends the shared pattern over and over, each piece starting at its first byte: 2.5 MiB goes out
// as 1 MiB, 1 MiB and 512 KiB.
void send_content(int fd, uint64_t size) {
  const auto& p = pattern();
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, p.size()));
    send_all(fd, p.data(), n);
    left -= n;
  }
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mbps(uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

// `key` must include the colon, as in "VmRSS:", because the number is parsed from right after it;
// atol skips the blanks and stops at the unit. Gives -1 when no line starts with the key.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
// On Linux, writing 5 here sets the process's peak resident size (VmHWM) back to its current size.
// The temporary stream is flushed and closed at the end of the statement, so the reset is done on
// return.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The limit: read from a socket in 64 KiB reads, write each to a file.
double plain_receive(const fs::path& folder, uint64_t size) {
  uint16_t port = 0;
  int lfd = listen_loopback(port);
  const fs::path file = folder / "plain.bin";
  // The receiving side runs in its own thread while this one sends. It stops when recv gives 0,
  // which the client causes by shutting down its sending half, and answers with one byte only
  // after the file is written and closed.
  std::thread server([&] {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) std::abort();
    }
    ::close(out);
    ::send(c, "k", 1, MSG_NOSIGNAL);
    ::close(c);
  });
  // Socket setup and thread start come before the clock, while connecting counts, as it does in
  // service_receive.
  auto t0 = Clock::now();
  int fd = connect_loopback(port);
  send_content(fd, size);
  ::shutdown(fd, SHUT_WR);
  // Waiting for this byte keeps the time running until the last write is done; otherwise it would
  // end with data still in socket buffers.
  char k;
  (void)::recv(fd, &k, 1, 0);
  double secs = seconds_since(t0);
  // The thread uses `lfd` and `file` by reference, so it has to end before the socket is closed
  // and the file removed.
  server.join();
  ::close(fd);
  ::close(lfd);
  fs::remove(file);
  return secs;
}

// Our receive service taking the same bytes as one multipart upload.
double service_receive(const fw::AppHandle& app, uint16_t port, const fs::path& folder, uint64_t size,
                       long& peak_growth_kib) {
  // The target folder is switched through the app's configuration before the clock starts, leaving
  // the other settings as loaded.
  auto cfg = pelno::config::load_config(app);
  cfg.file_save_dir = folder.string();
  (void)pelno::config::write_config(app, cfg);
  const std::string head = fmt::format(
      "POST /upload HTTP/1.1\r\nHost: bench\r\nX-Pair-Code: {}\r\nX-File-Size: {}\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\n\r\n--{}\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"bench.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      kCode, size, kBoundary, kBoundary);
  // The closing boundary marks the end of the file part; the sending half of the connection is not
  // shut down here.
  const std::string tail = fmt::format("\r\n--{}--\r\n", kBoundary);
  // Growth is the peak during the upload less the size just before it: 40000 KiB before and a peak
  // of 52000 give 12000. The sender runs in this same process, so its memory counts too.
  long rss_before = status_kib("VmRSS:");
  reset_peak_rss();
  auto t0 = Clock::now();
  int fd = connect_loopback(port);
  send_all(fd, head.data(), head.size());
  send_content(fd, size);
  send_all(fd, tail.data(), tail.size());
  // The reply is read until the receiver closes the connection, so the time covers its answer and
  // the close.
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  double secs = seconds_since(t0);
  ::close(fd);
  peak_growth_kib = status_kib("VmHWM:") - rss_before;
  // With an error code, a missing file makes file_size return the largest value instead of
  // throwing, so it shows up as a size mismatch. A failed upload is reported on stderr, and its
  // time still enters the median.
  std::error_code ec;
  if (reply.find("\"ok\":true") == std::string::npos || fs::file_size(folder / "bench.bin", ec) != size)
    fmt::print(stderr, "upload into {} failed: {}\n", folder.string(), reply.substr(0, 200));
  // The size check looks for exactly this name, so the file must be gone before the next repeat.
  fs::remove(folder / "bench.bin", ec);
  return secs;
}

// A phone's file service that reads and drops the body, then answers 200.
class DiscardSink {
 public:
  // The socket listens before the thread starts, so port() is valid as soon as the object exists.
  // Connections are served one at a time.
  DiscardSink() {
    lfd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        serve(c);
      }
    });
  }
  // The thread normally sits in accept, where it can't see `stop_`. The flag is therefore set
  // first, and an empty connection then wakes the thread, which closes it and returns. The
  // listening socket stays open until after the join.
  ~DiscardSink() {
    stop_ = true;
    ::close(connect_loopback(port_));
    thread_.join();
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  // Body bytes of the latest request, multipart framing included. It is set before the answer goes
  // out, and main reads it between runs.
  uint64_t last_body = 0;

 private:
  void serve(int c) {
    std::string head;
    std::vector<char> buf(1 << 16);
    uint64_t body = 0;
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      head.append(buf.data(), static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    if (end != std::string::npos) {
      // The read that completes the head may already hold the start of the body. If 65536 bytes
      // have come and the blank line starts at offset 300, 65536 - 300 - 4 = 65232 of them are
      // body.
      body = head.size() - end - 4;
      std::string lower = head.substr(0, end);
      // Header names are case-insensitive, so the search runs on a lower-case copy.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto at = lower.find("content-length:");
      // 15 is the length of "content-length:", and strtoull skips the space after it. Without the
      // header the wanted length is 0 and no more body is read.
      uint64_t want = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      while (body < want) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        body += static_cast<uint64_t>(n);
      }
    }
    last_body = body;
    const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, ok, std::strlen(ok), MSG_NOSIGNAL);
    ::close(c);
  }
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reference send: the request send_file makes (the same multipart
// body and headers) written by hand, the file read in 64 KiB pieces and
// sent as read; the time runs until the sink's answer has come.
double plain_send(uint16_t port, const fs::path& file, uint64_t size) {
  const std::string prefix = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"source.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      kBoundary);
  const std::string suffix = fmt::format("\r\n--{}--\r\n", kBoundary);
  // Content-Length must cover the framing as well as the file, so prefix and suffix are built
  // first and their sizes added to `size`.
  const std::string head = fmt::format(
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pair-Code: {}\r\nX-File-Name: source.bin\r\n"
      "X-File-Size: {}\r\nContent-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
      port, kCode, size, kBoundary, prefix.size() + size + suffix.size());
  // Opening and reading the file count towards the time, as they are part of what a file send has
  // to do.
  auto t0 = Clock::now();
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) std::abort();
  int fd = connect_loopback(port);
  send_all(fd, head.data(), head.size());
  send_all(fd, prefix.data(), prefix.size());
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    send_all(fd, buf.data(), static_cast<size_t>(n));
  }
  send_all(fd, suffix.data(), suffix.size());
  char reply[512];
  // The sink closes after its answer, so this loop ends once the whole answer has come.
  while (::recv(fd, reply, sizeof reply, 0) > 0) {
  }
  double secs = seconds_since(t0);
  ::close(fd);
  ::close(in);
  return secs;
}

// How often a transfer of `size` bytes runs: enough for 256 MiB in all,
// between 1 and 200 times.
int repeats_for(uint64_t size) {
  const uint64_t total = 256ull << 20;
  return static_cast<int>(std::clamp<uint64_t>(size > 0 ? total / size : 200, 1, 200));
}

template <class F>
double median_seconds(int repeats, F run) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) t.push_back(run());
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = 1ull << 30;
  // The bound leaves room for a value, so a trailing "--size" is ignored; if the option is
  // repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--size") size = parse_size(argv[i + 1]);
  // The process id keeps runs at the same time from sharing a tmpfs folder.
  const std::string tag = std::to_string(::getpid());
  const fs::path tmpfs = fs::path("/dev/shm") / ("pelno-bench-" + tag);
  const testkit::TempDir disk_dir("pelno-bench");
  const fs::path& disk = disk_dir.path();
  fs::create_directories(tmpfs);
  fmt::print("transfer benchmark, {} bytes ({:.1f} MiB) per run\n", size, static_cast<double>(size) / 1048576.0);

  testkit::TestApp t;
  auto app = t.handle();
  {
    auto cfg = pelno::config::load_config(app);
    // Must equal the code that the hand-written upload sends in its X-Pair-Code header.
    cfg.pair_code = kCode;
    cfg.auto_play = false;
    (void)pelno::config::write_config(app, cfg);
    // The bind address is set before the service starts; the port is asked for afterwards.
    app.state<pelno::lan::ServiceSettings>().bind_address = "127.0.0.1";
  }
  pelno::lan::start_local_service(app, 0);
  const uint16_t port = pelno::lan::local_service_port(app);
  // Builds the pattern now, so that its cost doesn't fall into the first timed transfer.
  pattern();

  const int repeats = repeats_for(size);
  if (repeats > 1) fmt::print("each transfer {} times, the median time\n", repeats);

  fmt::print("\nreceive (upload from a phone); ratio = receiver's time / plain loop's (higher = slower)\n");
  for (const auto& [label, folder] : {std::pair<const char*, fs::path>{"tmpfs", tmpfs}, {"disk", disk}}) {
    const double limit = median_seconds(repeats, [&] { return plain_receive(folder, size); });
    // Each run overwrites this, so the printed growth is that of the last repeat, not a median.
    long growth = 0;
    const double ours = median_seconds(repeats, [&] { return service_receive(app, port, folder, size, growth); });
    fmt::print(
        "  {:<5} plain loop {:8.1f} MB/s | receiver {:8.1f} MB/s | ratio {:.2f} | receiver peak RSS growth {} KiB\n",
        label, mbps(size, limit), mbps(size, ours), ours / limit, growth);
  }

  fmt::print("\nsend (to a phone's file service); ratio = send_file's time / plain loop's (higher = slower)\n");
  // The source lies in tmpfs, so reading it back involves no disk in either send.
  const fs::path source = tmpfs / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPattern));
      out.write(pattern().data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  DiscardSink sink;
  // send_file is given only the address below; the sink's port is handed over here.
  pelno::lan::register_mobile(app, "127.0.0.1", sink.port(), std::string("bench"));
  const double plain = median_seconds(repeats, [&] { return plain_send(sink.port(), source, size); });
  // Copied now because the send_file runs overwrite the sink's count.
  const uint64_t plain_body = sink.last_body;
  const double ours = median_seconds(repeats, [&] {
    auto t0 = Clock::now();
    auto r = pelno::lan::send_file(app, source.string(), std::string("127.0.0.1"));
    if (!r) fmt::print(stderr, "send_file failed: {}\n", r.error());
    return seconds_since(t0);
  });
  fmt::print(
      "  plain loop {:8.1f} MB/s | send_file {:8.1f} MB/s | ratio {:.2f} | sink got {} / {} body bytes last"
      " (plain / send_file)\n",
      mbps(size, plain), mbps(size, ours), ours / plain, plain_body, sink.last_body);

  pelno::lan::stop_local_service(app);
  // The error code keeps a failed cleanup from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(tmpfs, ec);
  return 0;
}
