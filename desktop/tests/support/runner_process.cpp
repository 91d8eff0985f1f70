/*
 * Runs the headless program as a child process and talks to it in lines of JSON over two pipes.
 * Commands go out through call, and next collects the output lines that answer and event search.
 * Lines that do not match stay stored, so answers and events can be awaited in any order. The
 * child is reaped once, by wait_exit or by the destructor, and reaped_ keeps its pid from being
 * used after that.
 */
#include "support/runner_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

namespace testsupport {

namespace fs = std::filesystem;

std::vector<std::string> RunnerProcess::loopback_args(const fs::path& dir) {
  return {"--data-dir", dir.string(), "--discovery-port", "0", "--bind", "127.0.0.1", "--record-toasts"};
}

RunnerProcess::RunnerProcess(std::vector<std::string> args, bool quiet) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Everything the child needs is made before the fork: after it, the child
  // may only make async-signal-safe calls.
  args.insert(args.begin(), PELNO_HEADLESS_BIN);
  // These pointers lead into the strings of args, so args must not change from here on; execv
  // needs the null at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // The pipes are close-on-exec, but the dup2 copies are not, so the program keeps just its
  // standard streams. If execv fails, the child exits with 127, which wait_exit returns.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    ::execv(PELNO_HEADLESS_BIN, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed in this process, reading from_ reports the end once the child's
  // side is gone.
  to_ = in[1];
  from_ = out[0];
}

RunnerProcess::~RunnerProcess() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool RunnerProcess::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(to_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RunnerProcess::call(const fw::Json& id, const std::string& cmd, const fw::Json& args) {
  // The newline ends the command; dump() without indentation keeps the JSON on one line.
  return send(fw::Json({{"cmd", cmd}, {"args", args}, {"id", id}}).dump() + "\n");
}

std::optional<fw::Json> RunnerProcess::next(const std::function<bool(const fw::Json&)>& pred,
                                            std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Stored lines are searched before the deadline is checked, so a line already read is found
    // even with no time left. Each line is handed out once.
    for (auto& [line, taken] : lines_) {
      if (!taken && pred(line)) {
        taken = true;
        return line;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_ < 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    held_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may end inside a line; the unfinished part stays in held_ for the next read. Complete
    // lines that are not JSON are dropped.
    while ((nl = held_.find('\n')) != std::string::npos) {
      auto j = fw::Json::parse(held_.substr(0, nl), nullptr, false);
      held_.erase(0, nl + 1);
      if (!j.is_discarded()) lines_.emplace_back(std::move(j), false);
    }
  }
}

std::optional<fw::Json> RunnerProcess::answer(const fw::Json& id) {
  return next([&id](const fw::Json& j) { return j.is_object() && j.contains("id") && j["id"] == id; });
}

std::optional<fw::Json> RunnerProcess::event(const std::string& name,
                                             const std::function<bool(const fw::Json&)>& pred) {
  return next([&](const fw::Json& j) {
    // A line can be valid JSON without being an object, so that is checked first.
    return j.is_object() && j.value("event", "") == name && (!pred || pred(j["payload"]));
  });
}

void RunnerProcess::close_input() {
  if (to_ >= 0) ::close(to_);
  // Keeps the destructor from closing the descriptor a second time.
  to_ = -1;
}

int RunnerProcess::terminate() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
  return wait_exit();
}

int RunnerProcess::wait_exit(std::chrono::milliseconds limit) {
  // The exit code can be had only once; later calls give -1, as do a timeout, which also fails the
  // test, and a child ended by a signal.
  if (pid_ <= 0 || reaped_) return -1;
  int status = 0;
  auto ended = wait_until(
      [&] {
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        reaped_ = true;
        return true;
      },
      [&] {
        return fmt::format("the runner (pid {}) still running, {} output lines, the last: {}", pid_, lines_.size(),
                           lines_.empty() ? std::string("none") : lines_.back().first.dump());
      },
      limit);
  if (!ended) {
    ADD_FAILURE() << ended.message();
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
