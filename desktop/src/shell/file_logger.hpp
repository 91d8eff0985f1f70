#pragma once
// The process-wide logger: one plain-text line per record, echoed to
// standard error and appended to the log file.
#include <mutex>
#include <string_view>

#include "fw/log.hpp"

namespace pelno::shell {

class FileLogger final : public fw::log::Logger {
 public:
  // Takes ownership of `file_fd` (closed with the logger). `stderr_fd` is
  // only borrowed; -1 means there is no standard error to echo to.
  explicit FileLogger(int file_fd, int stderr_fd = 2);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // True for Error, Warn and Info; the target is not looked at.
  bool enabled(fw::log::Level level) const override;
  // "[{LEVEL} {target}] {message}\n" to the file; the same line with its
  // trailing white space trimmed and one newline to standard error.
  // Debug and Trace records are dropped here too. Never fails.
  void log(fw::log::Level level, std::string_view target, std::string_view message) override;
  // Nothing is buffered: every line reached the system in log().
  void flush() override {}

 private:
  std::mutex mu_;  // serialises the file writes
  int file_fd_;
  int stderr_fd_;
};

// The printed name of a level ("ERROR", "WARN", "INFO", "DEBUG", "TRACE").
std::string_view level_name(fw::log::Level level);

}  // namespace pelno::shell
