#pragma once
// Plugin interfaces the program's units call. Each has a Linux
// implementation and a headless recorder for tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace fw {

// System toasts. Title and body are plain text, never markup.
class NotificationPlugin {
 public:
  virtual ~NotificationPlugin() = default;
  virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

struct Toast {
  std::string title;
  std::string body;
};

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

// Opens URLs and files with the system's default handler, never through a
// shell. The scope check of URLs is the caller's.
class OpenerPlugin {
 public:
  virtual ~OpenerPlugin() = default;
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const std::string& path) = 0;
};

// Start at log-on for the current user.
class AutostartPlugin {
 public:
  virtual ~AutostartPlugin() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;
};

// Native dialogs. A cancelled dialog gives nothing.
class DialogPlugin {
 public:
  virtual ~DialogPlugin() = default;
  virtual Result<std::optional<std::vector<std::string>>> open(const OpenDialogOptions& options) = 0;
  virtual Result<std::optional<std::string>> save(const SaveDialogOptions& options) = 0;
  virtual Result<void> message(const std::string& title, const std::string& message, const std::string& kind) = 0;
};

// Headless recorders of the three: they remember what was asked and answer
// what a test scripted.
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

}  // namespace fw
