#pragma once
// System toasts on Linux through libnotify (the desktop notification
// service on the session bus).
#include <string>
#include <string_view>

#include "framework/plugins.hpp"

namespace fw {

class LibnotifyNotifications final : public NotificationPlugin {
 public:
  explicit LibnotifyNotifications(std::string app_name = "Pelno");
  // Title and body are peer text: escaped, never read as markup. Without a
  // notification service (or a session bus) this fails quickly with the
  // service's error; it never throws.
  Result<void> show(const std::string& title, const std::string& body) override;

  // The text as it goes to the service: invalid UTF-8 replaced, markup
  // characters escaped.
  static std::string escape(std::string_view text);

 private:
  std::string app_name_;
};

}  // namespace fw
