/*
 * Stores copies of log records under a mutex, so threads may log while a test reads.
 */
#include "support/log_capture.hpp"

namespace testsupport {

void LogCapture::log(fw::log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lk(mu_);
  records_.push_back({level, std::string(target), std::string(message)});
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

// All three must match exactly; part of a message is not enough.
bool LogCapture::contains(fw::log::Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_)
    if (r.level == level && r.target == target && r.message == message) return true;
  return false;
}

}  // namespace testsupport
