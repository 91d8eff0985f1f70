#pragma once
// The headless host's plugins: in memory, they remember what was asked
// (toasts shown, paths opened, dialog messages) and answer what was set up
// beforehand, or fail with a given text.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fw/plugins.hpp"

namespace testkit {

class RecordingNotifications final : public fw::NotificationPlugin {
 public:
  fw::Result<void> show(const std::string& title, const std::string& body) override;
  std::vector<fw::Toast> toasts() const;
  // Makes every later show fail with this text (empty: succeed again).
  void fail_with(std::string error);
  // Makes every show of a toast with this body fail with this text (empty:
  // succeed again). The toast itself says whether it meets the failure, so
  // a test need not change the failure while toasts are still being shown.
  void fail_body(const std::string& body, std::string error);
  // While held, every show waits (a notification service that does not
  // answer) until it is let go.
  void hold(bool held);
  // Waits until `n` shows are waiting in a hold; false after `limit`.
  bool wait_for_waiting(size_t n, std::chrono::milliseconds limit) const;
  // The most shows that ran at one time.
  size_t max_in_show() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<fw::Toast> toasts_;
  std::string fail_;
  std::map<std::string, std::string> fail_body_;
  bool held_ = false;
  size_t waiting_ = 0;
  size_t in_show_ = 0;
  size_t max_in_show_ = 0;
};

class RecordingOpener final : public fw::OpenerPlugin {
 public:
  fw::Result<void> open_url(const std::string& url) override;
  fw::Result<void> open_path(const std::string& path) override;
  std::vector<std::string> opened() const;  // "url:..." and "path:..." in call order
  void fail_with(std::string error);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::string fail_;
};

class RecordingAutostart final : public fw::AutostartPlugin {
 public:
  fw::Result<bool> is_enabled() override;
  fw::Result<void> enable() override;
  fw::Result<void> disable() override;
  void fail_with(std::string error);

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::string fail_;
};

class RecordingDialogs final : public fw::DialogPlugin {
 public:
  fw::Result<std::optional<std::vector<std::string>>> open(const fw::OpenDialogOptions& options) override;
  fw::Result<std::optional<std::string>> save(const fw::SaveDialogOptions& options) override;
  fw::Result<void> message(const std::string& title, const std::string& message, const std::string& kind) override;
  // The answer of the next open dialogs (nothing: cancelled).
  void answer_open(std::optional<std::vector<std::string>> paths);
  void answer_save(std::optional<std::string> path);
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> open_answer_;
  std::optional<std::string> save_answer_;
  std::vector<std::string> messages_;
};

}  // namespace testkit
