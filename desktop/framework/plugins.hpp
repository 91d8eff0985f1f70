#pragma once
// Plugin interfaces the program's units call. Each has a Linux
// implementation and a headless recorder for tests.
#include <mutex>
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

 private:
  mutable std::mutex mu_;
  std::vector<Toast> toasts_;
  std::string fail_;
};

}  // namespace fw
