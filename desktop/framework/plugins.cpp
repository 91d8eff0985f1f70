/*
 * An in-memory notification recorder: show stores a toast, or returns the scripted error and
 * stores nothing, with one mutex guarding both list and error.
 */
#include "framework/plugins.hpp"

namespace fw {

Result<void> RecordingNotifications::show(const std::string& title, const std::string& body) {
  std::lock_guard lk(mu_);
  if (!fail_.empty()) return err(fail_);
  toasts_.push_back({title, body});
  return {};
}

std::vector<Toast> RecordingNotifications::toasts() const {
  std::lock_guard lk(mu_);
  return toasts_;
}

void RecordingNotifications::fail_with(std::string error) {
  std::lock_guard lk(mu_);
  fail_ = std::move(error);
}

}  // namespace fw
