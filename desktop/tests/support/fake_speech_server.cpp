/*
 * Provides the speech tests with a loopback HTTP server, a scripted voice runner and two helpers.
 * The server's single thread accepts a connection, parses the request, records it, asks the
 * handler for a response and closes, so a slow handler holds up the next client. The handler and
 * the recorded requests are shared with the test thread under a mutex. The runner likewise records
 * each job before it answers.
 */
#include "support/fake_speech_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "fw/json.hpp"
#include "fw/text.hpp"
#include "support/wait.hpp"

namespace speech_test {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Needed after binding to port 0, where the kernel makes the choice.
uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (fw::ascii_lower(k) == fw::ascii_lower(name)) return v;
  return "";
}

// Tells an absent header from one sent with an empty value, which header() cannot.
bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (fw::ascii_lower(k) == fw::ascii_lower(name)) return true;
  return false;
}

FakeSpeechServer::FakeSpeechServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake speech server: cannot listen on loopback");
  port_ = bound_port(listen_fd_);
  // Started last, because the thread uses the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

FakeSpeechServer::~FakeSpeechServer() {
  // The thread notices the flag between connections, so the join also waits for a request in
  // progress; the listening socket is closed only after that.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void FakeSpeechServer::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  // Applies from the next request on; one already being answered runs its own copy.
  handler_ = std::move(handler);
}

std::string FakeSpeechServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> FakeSpeechServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

HttpResponse FakeSpeechServer::reply(std::string content_type, std::string body, int status, std::string reason) {
  HttpResponse r;
  r.status = status;
  r.reason = std::move(reason);
  // An empty content type leaves the header out altogether, for tests of replies without one.
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse FakeSpeechServer::audio_reply(const std::string& base64_audio) {
  fw::Json v;
  v["choices"] = fw::Json::array({{{"message", {{"audio", {{"data", base64_audio}}}}}}});
  return reply("application/json", v.dump());
}

void FakeSpeechServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop see stop_ soon when no client comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each recv gives up after 5 seconds, so a client that falls silent cannot block the only
    // serving thread for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void FakeSpeechServer::handle(int fd) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A connection that ends or times out before the request is complete gets no reply and is not
    // recorded.
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  // For "POST /v1 HTTP/1.1" the spaces are at 4 and 8, so the path is the 3 characters from 5.
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no line break of its own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      req.headers.emplace_back(line.substr(0, colon), trim_ows(std::string_view(line).substr(colon + 1)));
    pos = end + 2;
  }
  size_t length = 0;
  if (req.has_header("content-length")) length = std::stoul(req.header("content-length"));
  // Reads do not stop at the head, so part or all of the body may be here already.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }

  Handler handler;
  {
    // The handler is copied under the lock but called outside it, so it may itself call requests()
    // or set_handler(). Recording comes before the reply, so a client that has its answer will
    // find its request in requests().
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  HttpResponse res = handler ? handler(req) : audio_reply("UklGRg==");
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  // Added to every response here, so handlers should leave these two headers out.
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += res.body;
  send_all(fd, out);
}

void wait_for_tasks_to_let_go(const testkit::TestApp& t) {
  // This copy is itself an owner, hence the 2 below. The wait ends quietly at the deadline,
  // without telling the caller that a task still holds on.
  std::shared_ptr<fw::AppCore> core = t.handle().core();
  auto deadline = std::chrono::steady_clock::now() + testsupport::kGenerousWait;
  // The owners at rest: the test application's handle and `core`.
  while (core.use_count() > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The socket never listens, so a connection to the port is refused unless another program takes it
// after the close.
uint16_t unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

fw::Result<pelno::tts::ProcessOutcome> FakeVoiceRunner::run(const pelno::tts::SpeechJob& job) {
  {
    std::lock_guard lk(mu_);
    // Recorded before the behaviour runs, so jobs that fail are listed too. The lock is dropped
    // first, which lets the behaviour call jobs().
    jobs_.push_back(job);
  }
  if (behaviour_) return behaviour_(job);
  return pelno::tts::ProcessOutcome{};
}

std::vector<pelno::tts::SpeechJob> FakeVoiceRunner::jobs() const {
  std::lock_guard lk(mu_);
  return jobs_;
}

}  // namespace speech_test
