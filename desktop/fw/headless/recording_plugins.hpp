#pragma once
// The headless host's plugins: in memory, they remember what was asked
// (toasts shown, paths opened, dialog messages) and answer what was set up
// beforehand, or fail with a given text.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fw/plugins.hpp"

namespace fw::headless {

class RecordingNotifications final : public NotificationPlugin {
 public:
  Result<void> show(const std::string& title, const std::string& body) override;
  std::vector<Toast> toasts() const;
  // Makes every later show fail with this text (empty: succeed again).
  void fail_with(std::string error);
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
  std::vector<Toast> toasts_;
  std::string fail_;
  bool held_ = false;
  size_t waiting_ = 0;
  size_t in_show_ = 0;
  size_t max_in_show_ = 0;
};

class RecordingOpener final : public OpenerPlugin {
 public:
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::string& path) override;
  std::vector<std::string> opened() const;  // "url:..." and "path:..." in call order
  void fail_with(std::string error);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::string fail_;
};

class RecordingAutostart final : public AutostartPlugin {
 public:
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;
  void fail_with(std::string error);

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::string fail_;
};

class RecordingDialogs final : public DialogPlugin {
 public:
  Result<std::optional<std::vector<std::string>>> open(const OpenDialogOptions& options) override;
  Result<std::optional<std::string>> save(const SaveDialogOptions& options) override;
  Result<void> message(const std::string& title, const std::string& message, const std::string& kind) override;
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

}  // namespace fw::headless
