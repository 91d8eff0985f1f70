#pragma once
// The headless runner as a child process, with its standard input and
// output as pipes: command lines in, event and answer lines out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "fw/json.hpp"
#include "support/wait.hpp"

namespace testsupport {

class RunnerProcess {
 public:
  // `args` follow the program name; the runner's standard error goes to
  // /dev/null when `quiet` is set.
  explicit RunnerProcess(std::vector<std::string> args, bool quiet = false);
  ~RunnerProcess();  // kills the runner unless it has been reaped
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  // Data folder `dir`, discovery on a free port, services on loopback only,
  // toasts recorded.
  static std::vector<std::string> loopback_args(const std::filesystem::path& dir);

  bool started() const { return pid_ > 0; }
  // Writes raw bytes to the runner's standard input.
  bool send(const std::string& bytes);
  // Sends one command call; its answer line carries `id`.
  bool call(const fw::Json& id, const std::string& cmd, const fw::Json& args = fw::Json::object());

  // The first output line not taken yet that matches `pred`, waiting up to
  // `limit`; every line is kept, so a line can be found after later ones.
  std::optional<fw::Json> next(const std::function<bool(const fw::Json&)>& pred,
                               std::chrono::milliseconds limit = kGenerousWait);
  std::optional<fw::Json> answer(const fw::Json& id);
  std::optional<fw::Json> event(const std::string& name, const std::function<bool(const fw::Json&)>& pred = {});

  void close_input();
  // SIGTERM, then the exit code (or -1).
  int terminate();
  // The exit code once the runner has ended within `limit`, or -1. A runner
  // still running at the deadline is a test failure that names the last
  // line it printed.
  int wait_exit(std::chrono::milliseconds limit = kGenerousWait);

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool reaped_ = false;
  std::string held_;
  std::vector<std::pair<fw::Json, bool>> lines_;
};

}  // namespace testsupport
