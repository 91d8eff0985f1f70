/*
 * Shows desktop notifications through libnotify, with text made valid and escaped first. All
 * libnotify calls happen under one process-wide mutex, shared by every instance, and failures come
 * back as error results.
 */
#include "framework/libnotify_plugin.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "framework/text.hpp"

namespace fw {

namespace {

// libnotify keeps process-wide state and is not thread-safe.
std::mutex& notify_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

LibnotifyNotifications::LibnotifyNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

std::string LibnotifyNotifications::escape(std::string_view text) {
  std::string valid = utf8_lossy(text);
  gchar* escaped = g_markup_escape_text(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

Result<void> LibnotifyNotifications::show(const std::string& title, const std::string& body) {
  std::string summary = escape(title);
  std::string text = escape(body);
  std::lock_guard lk(notify_mutex());
  // Initialization waits for the first notification and is tried again on the next one if it
  // fails.
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return err("libnotify 初始化失败");
  NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (!n) return err("创建通知失败");
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  // Drops our reference on success and failure alike; only `error` is needed after this.
  g_object_unref(n);
  if (!shown) {
    // The fixed text covers a failure that comes without an error object.
    std::string message = error && error->message ? error->message : "notify_notification_show failed";
    if (error) g_error_free(error);
    return err(message);
  }
  return {};
}

}  // namespace fw
