/*
 * Runs the file logger against real descriptors, a log file in a temporary directory and a pipe in
 * place of standard error, and compares the exact bytes that reach each. A test hands both
 * descriptors to a logger, logs through it and reads the results back. The logger closes the log
 * descriptor when it is destroyed, while the fixture closes both pipe ends itself. Reading the
 * pipe waits for end of file, so its writing end has to be closed first. Later tests cover
 * descriptors that cannot be written, several threads at once and writes interrupted by signals.
 */
#include "shell/file_logger.hpp"

#include "testkit/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fw::log::Level;
using pelno::shell::FileLogger;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads until end of file, which on a pipe comes only once every writing end is closed; with one
// still open this blocks. An interrupted read is retried, and another error ends the loop with
// what was read so far.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A log file and a pipe standing in for standard error.
class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "pelno_desktop.log";
    reset_pipe();
  }
  void TearDown() override { close_pipe(); }
  // Can be called repeatedly: a closed end is marked -1 and skipped, so a descriptor number that
  // has since been reused is not closed by mistake.
  void close_pipe() {
    for (int& fd : err_pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  void reset_pipe() {
    close_pipe();
    ASSERT_EQ(::pipe2(err_pipe_, O_CLOEXEC), 0);
  }
  // The caller passes the descriptor on to a logger, which then owns it. Because of O_APPEND, old
  // content stays in the file, so a loop that wants a fresh log removes the file first.
  int open_log() { return ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }
  // Closes the writing end and answers what standard error received.
  std::string stderr_text() {
    ::close(err_pipe_[1]);
    // Keeps close_pipe from closing the same number again.
    err_pipe_[1] = -1;
    return drain(err_pipe_[0]);
  }

  testkit::TempDir tmp_{"pelno-logger"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
  fs::path file_;
  int err_pipe_[2] = {-1, -1};
};

// The file gets the message unchanged plus one newline, whereas the standard error line loses its
// trailing white space before its newline is added. Info passes the level filter; Debug and Trace
// leave nothing in either place.
TEST_F(LoggerFixture, FormatsTrimsAndDrops) {
  struct Case {
    Level level;
    std::string target;
    std::string message;
    std::string in_file;
    std::string on_stderr;
  };
  // "ends in blanks  \n" keeps its blanks and ends in two newlines in the file, but shows as "ends
  // in blanks\n" on standard error. The trim covers the whole line, so an empty message even loses
  // the space after the bracket. Line breaks inside a message stay as they are.
  const std::vector<Case> cases = {
      {Level::Warn, "desktop_lib::local", "端口被占用", "[WARN desktop_lib::local] 端口被占用\n",
       "[WARN desktop_lib::local] 端口被占用\n"},
      {Level::Info, "desktop_lib", "ends in blanks  \n", "[INFO desktop_lib] ends in blanks  \n\n",
       "[INFO desktop_lib] ends in blanks\n"},
      {Level::Error, "desktop_lib::tts", "", "[ERROR desktop_lib::tts] \n", "[ERROR desktop_lib::tts]\n"},
      {Level::Info, "desktop_lib::notify", "one\ntwo\r\nthree", "[INFO desktop_lib::notify] one\ntwo\r\nthree\n",
       "[INFO desktop_lib::notify] one\ntwo\r\nthree\n"},
      {Level::Info, "desktop_lib::config", "wide\t\xE3\x80\x80\r\n",
       "[INFO desktop_lib::config] wide\t\xE3\x80\x80\r\n\n", "[INFO desktop_lib::config] wide\n"},
      {Level::Debug, "desktop_lib", "never", "", ""},
      {Level::Trace, "desktop_lib", "never", "", ""},
  };
  for (const auto& c : cases) {
    // Both sinks start empty in each case: the log is opened for appending, and stderr_text closed
    // the previous pipe's writing end.
    fs::remove(file_);
    reset_pipe();
    {
      FileLogger logger(open_log(), err_pipe_[1]);
      logger.log(c.level, c.target, c.message);
      logger.flush();
    }
    EXPECT_EQ(read_file(file_), c.in_file) << c.message;
    EXPECT_EQ(stderr_text(), c.on_stderr) << c.message;
  }
}

TEST_F(LoggerFixture, EnabledForInfoAndAbove) {
  FileLogger logger(open_log(), -1);
  EXPECT_TRUE(logger.enabled(Level::Error));
  EXPECT_TRUE(logger.enabled(Level::Warn));
  EXPECT_TRUE(logger.enabled(Level::Info));
  EXPECT_FALSE(logger.enabled(Level::Debug));
  EXPECT_FALSE(logger.enabled(Level::Trace));
}

TEST_F(LoggerFixture, RoutesTheProcessRecords) {
  FileLogger logger(open_log(), -1);
  // Declared after the logger and so destroyed before it, which means the process-wide route never
  // points at a dead logger.
  fw::log::ScopedLogger route(&logger);
  fw::log::warn("desktop_lib::local", "锁定 {} 秒", 300);
  fw::log::debug("desktop_lib", "hidden {}", 1);
  EXPECT_FALSE(fw::log::enabled(Level::Debug));
  // Read while the logger is still alive and without a flush, so a record must be in the file by
  // the time the log call returns.
  EXPECT_EQ(read_file(file_), "[WARN desktop_lib::local] 锁定 300 秒\n");
}

TEST_F(LoggerFixture, WithoutStandardErrorTheFileStillGetsEveryLine) {
  // Covers both no descriptor at all and a number whose writes fail.
  for (int stderr_fd : {-1, 12345 /* not open */}) {
    fs::remove(file_);
    {
      FileLogger logger(open_log(), stderr_fd);
      logger.log(Level::Info, "desktop_lib", "a");
      logger.log(Level::Error, "desktop_lib", "b");
    }
    EXPECT_EQ(read_file(file_), "[INFO desktop_lib] a\n[ERROR desktop_lib] b\n");
  }
}

TEST_F(LoggerFixture, AFailingFileLosesTheLineButNothingElse) {
  int ro = ::open(file_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);  // writes fail with EBADF
  {
    FileLogger logger(ro, err_pipe_[1]);
    logger.log(Level::Info, "desktop_lib", "still echoed");
  }
  EXPECT_EQ(read_file(file_), "");
  EXPECT_EQ(stderr_text(), "[INFO desktop_lib] still echoed\n");
}

TEST_F(LoggerFixture, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    FileLogger logger(open_log(), -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread writes one repeated letter at a length of its own: thread 0 writes 100 times
      // 'a', thread 7 writes 10600 times 'h'. Letter and length together show later whether a line
      // was cut or mixed.
      threads.emplace_back([&logger, t] {
        // Lines of different lengths, some well above one page.
        std::string body(static_cast<size_t>(100 + t * 1500), static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.log(Level::Info, "desktop_lib", std::to_string(i) + ":" + body);
      });
    }
    // Joined inside the block, since the threads use the logger by reference.
    for (auto& th : threads) th.join();
  }
  std::istringstream in(read_file(file_));
  std::string line;
  std::vector<std::set<int>> seen(kThreads);
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const std::string prefix = "[INFO desktop_lib] ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 80);
    auto colon = line.find(':', prefix.size());
    ASSERT_NE(colon, std::string::npos);
    std::string body = line.substr(colon + 1);
    ASSERT_FALSE(body.empty());
    // The first letter names the thread, and the body must then have exactly that thread's length.
    // A line "17:ddd..." belongs to thread 3 and needs 4600 letters.
    int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(body, std::string(static_cast<size_t>(100 + t * 1500), body[0]));
    seen[static_cast<size_t>(t)].insert(std::stoi(line.substr(prefix.size(), colon - prefix.size())));
  }
  EXPECT_EQ(count, kThreads * kLines);
  // Sets drop duplicates, so 200 numbers per thread together with 1600 lines in total mean that no
  // line was lost or written twice.
  for (const auto& s : seen) EXPECT_EQ(s.size(), static_cast<size_t>(kLines));
}

// Signals without SA_RESTART make a blocked pipe write return early: with
// EINTR when nothing was written yet, else with a partial count. Either way
// the whole line must arrive.
TEST_F(LoggerFixture, InterruptedAndPartialWritesContinue) {
  struct sigaction sa {};
  // An empty handler, because the default action of SIGUSR1 would end the process.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int file_pipe[2];
  ASSERT_EQ(::pipe2(file_pipe, O_CLOEXEC), 0);
  // One MiB, far more than a pipe normally holds, so the writer has to block partway. The letters
  // strewn through it make a lost or repeated stretch visible.
  std::string message(1 << 20, 'x');
  for (size_t i = 0; i < message.size(); i += 977) message[i] = static_cast<char>('a' + (i / 977) % 26);

  std::string received;
  // Must read at the same time as the writer, which could otherwise never finish its line.
  std::thread reader([&] { received = drain(file_pipe[0]); });
  std::atomic<bool> done{false};
  std::thread writer([&] {
    FileLogger logger(file_pipe[1], -1);  // closes the pipe's writing end at the end
    logger.log(Level::Info, "desktop_lib", message);
    done = true;
  });
  pthread_t target = writer.native_handle();
  // Signals keep coming until the log call has returned. The writer is joined only afterwards, so
  // its thread handle stays valid for pthread_kill.
  while (!done.load()) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::yield();
  }
  writer.join();
  reader.join();
  ::close(file_pipe[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  // The tag with its space takes 19 bytes and the newline one.
  EXPECT_EQ(received.size(), message.size() + 20);
  EXPECT_EQ(received, "[INFO desktop_lib] " + message + "\n");
}

}  // namespace
