// The headless runner as a process, seen from a phone's UDP side: the
// start-up monitor start brings up discovery on the port given by
// --discovery-port, a search is answered, a pairing registers the phone
// (event line, command answer, store file), and a bad port value is refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "support/fake_udp.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp writes the chosen name into the template, so this must be a writable array. On failure
  // the path stays empty, which the tests check before they use it.
  TempDir() {
    char tmpl[] = "/tmp/pelno-disc-runner-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The runner with its standard input and output as pipes.
class Runner {
 public:
  explicit Runner(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the runner from inheriting the spare pipe ends. Were it to hold the
    // write end of its own input, it would never see that input end. The copies made by dup2 do
    // not carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    args.insert(args.begin(), PELNO_HEADLESS_BIN);
    // The pointers lead into the strings of `args`, so that vector must not change from here on.
    // The list is built before the fork to leave the child with plain system calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // The error output is dropped, so it cannot mix with the test's own.
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execv(PELNO_HEADLESS_BIN, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Runner() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    // A test that stops early still leaves no runner behind: it is killed and then waited for. One
    // that was already waited for is skipped, since its pid may belong to another process by now.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Adds no line feed; the caller has to include it.
  void send(const std::string& line) { ASSERT_GT(::write(to_, line.data(), line.size()), 0); }

  // The next line that matches `pred`, within `limit`.
  std::optional<fw::Json> next(const std::function<bool(const fw::Json&)>& pred, std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole call, so a stream of lines that do not match cannot extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = held_.find('\n')) != std::string::npos) {
        auto j = fw::Json::parse(held_.substr(0, nl), nullptr, false);
        // Lines are used up whether they match or not, so calls must ask for lines in the order
        // the runner prints them.
        held_.erase(0, nl + 1);
        // Text that is not JSON is skipped: the parse is told not to throw and gives a discarded
        // value.
        if (!j.is_discarded() && pred(j)) return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      // A read may end in the middle of a line. The rest stays in held_ until its line feed comes,
      // even across calls.
      held_.append(buf, static_cast<size_t>(n));
    }
  }

  // The exit code once the process ends (after SIGTERM when `stop`), or -1.
  int wait_exit(bool stop) {
    if (stop) ::kill(pid_, SIGTERM);
    int status = 0;
    // 500 rounds of 10 ms give the process about 5 seconds. A process ended by a signal also
    // yields -1.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool reaped_ = false;
  std::string held_;
};

// The object test has to come first, because value() throws on other kinds of JSON.
bool is_event(const fw::Json& j, const char* name) { return j.is_object() && j.value("event", "") == name; }

TEST(DiscoveryRunner, TheGivenPortAnswersSearchesAndPairsPhones) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() / "config.json")
      << R"({"pair_code":"135246","local_port":0,"file_port":34567,"auto_play":false})";
  // Port 0 asks for a free one, so parallel runs do not collide; the ready line tells which it
  // became.
  Runner r({"--data-dir", dir.path().string(), "--discovery-port", "0", "--bind", "127.0.0.1", "--record-toasts"});
  auto ready = r.next([](const fw::Json& j) { return j.contains("ready"); });
  ASSERT_TRUE(ready);
  const uint16_t port = (*ready)["ready"]["discovery_port"].get<uint16_t>();
  ASSERT_NE(port, 0);

  // An address of its own on loopback, so the ip in the event and in the stored id can be told
  // from the runner's 127.0.0.1.
  testsupport::FakeUdpClient phone("127.0.0.5");
  ASSERT_TRUE(phone.send_to(port, "PELNO-PING"));
  EXPECT_EQ(phone.receive(), "PELNO-PONG");
  // A wrong code gets no answer at all, not even a refusal.
  EXPECT_EQ(phone.request_or_silence(port, "PELNO-DISCOVER|000000|40001|Phone"), std::nullopt);

  ASSERT_TRUE(phone.send_to(port, "PELNO-DISCOVER|135246|40001| My Phone "));
  auto answer = phone.receive();
  ASSERT_TRUE(answer);
  // "PELNO|local|http://{address}:{local_port}|{code}|{file_port}"
  EXPECT_EQ(answer->rfind("PELNO|local|http://", 0), 0u) << *answer;
  // These are the values from config.json above: local_port 0, the pairing code and file_port
  // 34567.
  EXPECT_NE(answer->find(":0|135246|34567"), std::string::npos) << *answer;

  auto ev = r.next([](const fw::Json& j) { return is_event(j, "mobile-discovered"); });
  ASSERT_TRUE(ev);
  // The ip is the sender's address, while the port is the one named in the search message.
  EXPECT_EQ((*ev)["payload"].dump(), R"({"ip":"127.0.0.5","file_port":40001})");

  r.send(R"({"cmd":"get_paired_mobiles","id":1})" "\n");
  // Events keep their fields under "payload", so an "id" at the top level marks the command's
  // answer.
  auto listed = r.next([](const fw::Json& j) { return j.contains("id"); });
  ASSERT_TRUE(listed);
  ASSERT_TRUE((*listed)["ok"].is_array());
  ASSERT_EQ((*listed)["ok"].size(), 1u);
  EXPECT_EQ((*listed)["ok"][0]["id"], "127.0.0.5:40001");
  // The spaces around and inside " My Phone " are gone, and a suffix is added.
  EXPECT_EQ((*listed)["ok"][0]["device_name"], "MyPhone-05");

  // The file is read after the process has ended, so it can no longer change.
  EXPECT_EQ(r.wait_exit(true), 0);
  std::ifstream in(dir.path() / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  auto stored = fw::Json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  ASSERT_TRUE(stored.contains("paired_mobiles"));
  // Stored as it stood at the registration; the probe may have marked the
  // phone offline in memory since (nothing listens on its file port).
  fw::Json want = (*listed)["ok"];
  want[0]["online"] = true;
  EXPECT_EQ(stored["paired_mobiles"], want);
}

TEST(DiscoveryRunner, ABadPortValueIsRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // 65536 is one above the largest port. "12x" would pass a parser that stops at the first letter,
  // and "" one that takes nothing for 0.
  for (const char* bad : {"65536", "abc", "", "12x"}) {
    Runner r({"--data-dir", dir.path().string(), "--discovery-port", bad});
    // No signal is sent: the runner must end by itself with code 2. Had it accepted the value and
    // kept running, this would give -1.
    EXPECT_EQ(r.wait_exit(false), 2) << "\"" << bad << "\"";
  }
}

}  // namespace
