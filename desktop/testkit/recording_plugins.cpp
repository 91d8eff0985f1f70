/*
 * Stands in for the toast, opener, autostart and dialog plugins, with the test on one side and the
 * application on the other. Each class guards its state with its own mutex, so both sides may call
 * from different threads, and the getters return copies taken under that lock. A failure text is
 * checked before a toast, an opened item or an autostart change is stored, so a failed call leaves
 * no entry. Dialogs have no failure text; they give back prepared answers.
 */
#include "testkit/recording_plugins.hpp"

#include <algorithm>

namespace testkit {

fw::Result<void> RecordingNotifications::show(const std::string& title, const std::string& body) {
  std::unique_lock lk(mu_);
  // Shows can overlap only inside the wait below, which releases the mutex. Two shows caught in a
  // hold bring in_show_ and max_in_show_ to 2; without a hold they run one after the other and the
  // maximum stays 1.
  ++in_show_;
  max_in_show_ = std::max(max_in_show_, in_show_);
  ++waiting_;
  // Wakes wait_for_waiting, which sleeps on the same condition variable as the held shows;
  // notify_one could wake the wrong sleeper.
  cv_.notify_all();
  cv_.wait(lk, [&] { return !held_; });
  --waiting_;
  --in_show_;
  // Read after the wait, so a failure set during a hold still meets the shows it held back. The
  // general failure wins over one tied to the body.
  if (!fail_.empty()) return fw::err(fail_);
  if (auto it = fail_body_.find(body); it != fail_body_.end()) return fw::err(it->second);
  toasts_.push_back({title, body});
  return {};
}

void RecordingNotifications::hold(bool held) {
  {
    std::lock_guard lk(mu_);
    held_ = held;
  }
  cv_.notify_all();
}

bool RecordingNotifications::wait_for_waiting(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // A show that meets no hold raises and lowers waiting_ without releasing the mutex, so it is not
  // counted here.
  return cv_.wait_for(lk, limit, [&] { return waiting_ >= n; });
}

size_t RecordingNotifications::max_in_show() const {
  std::lock_guard lk(mu_);
  return max_in_show_;
}

std::vector<fw::Toast> RecordingNotifications::toasts() const {
  std::lock_guard lk(mu_);
  return toasts_;
}

void RecordingNotifications::fail_with(std::string error) {
  std::lock_guard lk(mu_);
  fail_ = std::move(error);
}

void RecordingNotifications::fail_body(const std::string& body, std::string error) {
  std::lock_guard lk(mu_);
  if (error.empty())
    fail_body_.erase(body);
  else
    fail_body_[body] = std::move(error);
}

fw::Result<void> RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lk(mu_);
  if (!fail_.empty()) return fw::err(fail_);
  opened_.push_back("url:" + url);
  return {};
}

fw::Result<void> RecordingOpener::open_path(const std::string& path) {
  std::lock_guard lk(mu_);
  if (!fail_.empty()) return fw::err(fail_);
  opened_.push_back("path:" + path);
  return {};
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

void RecordingOpener::fail_with(std::string error) {
  std::lock_guard lk(mu_);
  fail_ = std::move(error);
}

fw::Result<bool> RecordingAutostart::is_enabled() {
  std::lock_guard lk(mu_);
  if (!fail_.empty()) return fw::err(fail_);
  return enabled_;
}

fw::Result<void> RecordingAutostart::enable() {
  std::lock_guard lk(mu_);
  if (!fail_.empty()) return fw::err(fail_);
  enabled_ = true;
  return {};
}

fw::Result<void> RecordingAutostart::disable() {
  std::lock_guard lk(mu_);
  if (!fail_.empty()) return fw::err(fail_);
  enabled_ = false;
  return {};
}

void RecordingAutostart::fail_with(std::string error) {
  std::lock_guard lk(mu_);
  fail_ = std::move(error);
}

fw::Result<std::optional<std::vector<std::string>>> RecordingDialogs::open(const fw::OpenDialogOptions&) {
  std::lock_guard lk(mu_);
  // The answer is copied, not used up: later dialogs get it too until answer_open replaces it.
  return open_answer_;
}

fw::Result<std::optional<std::string>> RecordingDialogs::save(const fw::SaveDialogOptions&) {
  std::lock_guard lk(mu_);
  return save_answer_;
}

fw::Result<void> RecordingDialogs::message(const std::string& title, const std::string& message, const std::string&) {
  std::lock_guard lk(mu_);
  messages_.push_back(title + ": " + message);
  return {};
}

void RecordingDialogs::answer_open(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lk(mu_);
  open_answer_ = std::move(paths);
}

void RecordingDialogs::answer_save(std::optional<std::string> path) {
  std::lock_guard lk(mu_);
  save_answer_ = std::move(path);
}

std::vector<std::string> RecordingDialogs::messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

}  // namespace testkit
