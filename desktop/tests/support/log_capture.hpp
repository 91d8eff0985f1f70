#pragma once
// Keeps every log record made while it lives (it routes the process's
// records to itself), for tests that check what the log shows.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fw/log.hpp"

namespace testsupport {

struct LogRecord {
  fw::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public fw::log::Logger {
 public:
  LogCapture() : route_(this) {}
  bool enabled(fw::log::Level) const override { return true; }
  void log(fw::log::Level level, std::string_view target, std::string_view message) override;
  std::vector<LogRecord> records() const;
  bool contains(fw::log::Level level, std::string_view target, std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  fw::log::ScopedLogger route_;  // last: unhooked before the records go
};

}  // namespace testsupport
