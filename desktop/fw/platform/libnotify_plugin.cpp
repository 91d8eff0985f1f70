/*
 * Sends a title and body to the desktop's notification service, with the body escaped when the
 * service may read markup in it. show() works under one process-wide lock: it starts libnotify if
 * needed, asks for the service's capabilities until it gets an answer, keeps that in body_markup_,
 * then builds and shows the notification.
 */
#include "fw/platform/libnotify_plugin.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "fw/text.hpp"

namespace fw::platform {

namespace {

// libnotify keeps process-wide state and is not thread-safe.
std::mutex& notify_mutex() {
  // One lock for all instances, as the state it guards belongs to the process and not to an
  // object.
  static std::mutex mu;
  return mu;
}

}  // namespace

LibnotifyNotifications::LibnotifyNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

std::string LibnotifyNotifications::escape(std::string_view text) {
  // Made valid first, because g_markup_escape_text expects UTF-8.
  std::string valid = utf8_lossy(text);
  gchar* escaped = g_markup_escape_text(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// A body "a<b" goes out as "a&lt;b" to a service that reads markup and as "a<b" to one that does
// not.
LibnotifyNotifications::Texts LibnotifyNotifications::toast_texts(std::string_view title, std::string_view body,
                                                                  bool service_reads_body_markup) {
  return {utf8_lossy(title), service_reads_body_markup ? escape(body) : utf8_lossy(body)};
}

Result<void> LibnotifyNotifications::show(const std::string& title, const std::string& body) {
  std::lock_guard lk(notify_mutex());
  // A failed start is not remembered, so the next show() tries again.
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return err("libnotify 初始化失败");
  if (!body_markup_) {
    // No answer (no service yet): escape, the safe side; ask again next time.
    if (GList* caps = notify_get_server_caps()) {
      bool markup = false;
      for (GList* c = caps; c; c = c->next)
        if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
      g_list_free_full(caps, g_free);
      body_markup_ = markup;
    }
  }
  Texts texts = toast_texts(title, body, body_markup_.value_or(true));
  NotifyNotification* n = notify_notification_new(texts.summary.c_str(), texts.body.c_str(), nullptr);
  if (!n) return err("创建通知失败");
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string message = error && error->message ? error->message : "notify_notification_show failed";
    if (error) g_error_free(error);
    return err(message);
  }
  return {};
}

}  // namespace fw::platform
