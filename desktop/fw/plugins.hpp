#pragma once
// Plugin interfaces the program's units call. Each has a Linux
// implementation; the headless host has in-memory ones.
#include <optional>
#include <string>
#include <vector>

#include "fw/result.hpp"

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

}  // namespace fw
