#pragma once
// System toasts on Linux through libnotify (the desktop notification
// service on the session bus).
#include <optional>
#include <string>
#include <string_view>

#include "fw/plugins.hpp"

namespace fw::platform {

class LibnotifyNotifications final : public NotificationPlugin {
 public:
  explicit LibnotifyNotifications(std::string app_name = "Pelno");
  // Title and body are peer text, never read as markup. Without a
  // notification service (or a session bus) this fails quickly with the
  // service's error; it never throws.
  Result<void> show(const std::string& title, const std::string& body) override;

  // The text as it goes to the service: invalid UTF-8 replaced, markup
  // characters escaped.
  static std::string escape(std::string_view text);

  struct Texts {
    std::string summary;
    std::string body;
  };
  // What goes to the service. The summary is plain text for every service,
  // so it is only made valid UTF-8 (escaping it would show "&amp;" in the
  // title); the body is escaped unless the service is known to show bodies
  // as plain text (it lacks the "body-markup" capability).
  static Texts toast_texts(std::string_view title, std::string_view body, bool service_reads_body_markup);

 private:
  std::string app_name_;
  std::optional<bool> body_markup_;  // learnt from the service once it answers
};

}  // namespace fw::platform
