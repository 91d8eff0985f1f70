// The headless runner as a process: a phone's message comes out as event
// lines, a command call as an answer line, and SIGTERM ends it.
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
#include <string>

#include "framework/json.hpp"
#include "support/fake_phone.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Runner {
 public:
  explicit Runner(const fs::path& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork: the child may only make async-signal-safe calls.
    const std::string d = dir.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(PELNO_HEADLESS_BIN, PELNO_HEADLESS_BIN, "--data-dir", d.c_str(), "--discovery-port", "0", "--bind",
              "127.0.0.1", "--record-toasts", static_cast<char*>(nullptr));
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
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) { ASSERT_GT(::write(to_, line.data(), line.size()), 0); }

  // The next line that matches `pred`, within `limit`.
  std::optional<fw::Json> next(const std::function<bool(const fw::Json&)>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = held_.find('\n')) != std::string::npos) {
        auto j = fw::Json::parse(held_.substr(0, nl), nullptr, false);
        held_.erase(0, nl + 1);
        if (!j.is_discarded() && pred(j)) return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      held_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes the runner's standard input.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The exit status after SIGTERM, or -1.
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait_exit();
  }

  // The exit status once the runner has ended (within 5 s), or -1.
  int wait_exit() {
    int status = 0;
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

TEST(ServiceRunner, CarriesAMessageToEventLinesAndEndsOnSigterm) {
  char tmpl[] = "/tmp/pelno-runner-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  fs::path dir = tmpl;
  std::ofstream(dir / "config.json") << R"({"pair_code":"246802","local_port":0,"auto_play":false})";
  {
    Runner r(dir);
    auto ready = r.next([](const fw::Json& j) { return j.contains("ready"); });
    ASSERT_TRUE(ready);
    uint16_t port = (*ready)["ready"]["local_port"].get<uint16_t>();
    ASSERT_NE(port, 0);

    auto reply = fake_phone::exchange(port, fake_phone::post("/", fake_phone::message_body("246802", "T", "M")));
    EXPECT_EQ(fake_phone::status_of(reply), 200);
    auto msg = r.next([](const fw::Json& j) { return j.value("event", "") == "new-message"; });
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["payload"]["title"], "T");
    EXPECT_TRUE(r.next([](const fw::Json& j) { return j.value("event", "") == "peer-connected"; }));

    r.send(R"({"cmd":"get_config","id":7})" "\n");
    auto answer = r.next([](const fw::Json& j) { return j.contains("id"); });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 7);
    EXPECT_EQ((*answer)["ok"]["pair_code"], "246802");

    EXPECT_EQ(r.terminate(), 0);
  }
  fs::remove_all(dir);
}

TEST(ServiceRunner, ClosedInputEndsItAfterTheAnswersStillDue) {
  char tmpl[] = "/tmp/pelno-runner-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  fs::path dir = tmpl;
  std::ofstream(dir / "config.json") << R"({"pair_code":"246802","local_port":0,"enabled":false})";
  {
    Runner r(dir);
    // A task command and a line that is no call, the last without a newline.
    r.send(R"({"cmd":"refresh_pair_code","id":"a"})" "\n" R"([1,2])");
    r.close_input();
    // Every line up to the end of its output, which comes when it exits.
    std::optional<fw::Json> code, refusal;
    while (auto line = r.next([](const fw::Json&) { return true; })) {
      if (line->value("id", "") == "a") code = line;
      if (line->contains("err")) refusal = line;
    }
    ASSERT_TRUE(code);
    ASSERT_TRUE((*code)["ok"].is_string());
    EXPECT_EQ((*code)["ok"].get<std::string>().size(), 6u);
    EXPECT_TRUE(refusal);
    EXPECT_EQ(r.wait_exit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
