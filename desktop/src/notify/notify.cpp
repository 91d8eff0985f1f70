#include "notify/notify.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "tts/speech.hpp"

namespace pelno::notify {

namespace {

// The toasts waiting to be shown, one at a time by a single task: a
// notification service that answers slowly or never holds that one task,
// never a thread per message, and never the intake. When the queue is full
// the oldest waiting toast gives way; the count of those is logged once the
// queue has drained.
struct ToastQueue {
  std::mutex mu;
  std::deque<std::pair<std::string, std::string>> waiting;
  bool running = false;         // the task that shows them is out
  uint64_t dropped = 0;         // given way since the last count was logged
  bool failure_logged = false;  // until a toast is shown again
};

void show_toasts(const fw::AppHandle& app) {
  auto& q = app.state<ToastQueue>();
  for (;;) {
    std::optional<std::pair<std::string, std::string>> toast;
    uint64_t dropped = 0;
    {
      std::lock_guard lk(q.mu);
      if (q.waiting.empty()) {
        q.running = false;
        dropped = std::exchange(q.dropped, 0);
      } else {
        toast = std::move(q.waiting.front());
        q.waiting.pop_front();
      }
    }
    if (!toast) {
      if (dropped > 0) fw::log::warn(kLogTarget, "系统通知积压，{} 条较早的通知未显示", dropped);
      return;
    }
    auto shown = app.notifications().show(toast->first, toast->second);
    // A toast that cannot be shown is otherwise ignored; without a
    // notification service that would be every one, so it is said once.
    bool log_failure = false;
    {
      std::lock_guard lk(q.mu);
      if (shown.ok())
        q.failure_logged = false;
      else if (!q.failure_logged)
        log_failure = q.failure_logged = true;
    }
    if (log_failure) fw::log::warn(kLogTarget, "无法显示系统通知: {}", fw::log_safe(shown.error()));
  }
}

// The thread's ToastStartLater, while one lives.
thread_local ToastStartLater* t_toast_start_later = nullptr;

}  // namespace

void ToastStartLater::start(const fw::AppHandle& app) {
  if (auto* later = t_toast_start_later) {
    later->app_ = app;
    return;
  }
  app.runtime().spawn([app] { show_toasts(app); });
}

ToastStartLater::ToastStartLater() : outer_(std::exchange(t_toast_start_later, this)) {}

ToastStartLater::~ToastStartLater() {
  t_toast_start_later = outer_;
  if (!app_) return;
  try {
    start(*app_);
  } catch (const std::exception& e) {
    fw::log::error(kLogTarget, "无法启动系统通知任务: {}", e.what());
  }
}

namespace {

void show_toast_task(const fw::AppHandle& app, const std::string& title, const std::string& message) {
  auto& q = app.state<ToastQueue>();
  const size_t capacity = std::max<size_t>(1, app.state<ToastSettings>().queue_capacity);
  bool start;
  {
    std::lock_guard lk(q.mu);
    while (q.waiting.size() >= capacity) {
      q.waiting.pop_front();
      ++q.dropped;
    }
    q.waiting.emplace_back(title, message);
    start = !std::exchange(q.running, true);
  }
  if (start) ToastStartLater::start(app);
}

// Queues the utterance on the speech lock: no thread waits for the turn,
// however long the backlog.
void speak_message_task(const fw::AppHandle& app, const std::string& text) {
  tts::tts_speak_queued(app, text, [app](fw::Result<void> r) {
    if (!r) {
      fw::log::error(kLogTarget, "TTS 播报失败: {}", r.error());
      app.emit("tts-error", fw::Json(r.error()));
    }
  });
}

}  // namespace

void handle_incoming_message(const fw::AppHandle& app, const std::string& id, const std::string& title,
                             const std::string& message, const std::string& package, int64_t time) {
  int64_t now_ms = app.clock().unix_millis();
  if (now_ms < 0) now_ms = 0;

  fw::Json payload;
  payload["id"] = id.empty() ? std::to_string(now_ms) : id;
  payload["title"] = title.empty() ? std::string("新消息") : title;
  payload["message"] = message;
  payload["time"] = time >= 1 ? time : now_ms / 1000;
  payload["package"] = package;
  std::string shown_title = payload["title"].get<std::string>();
  app.emit("new-message", payload);

  show_toast_task(app, shown_title, message);

  if (config::load_config(app).auto_play) {
    std::string text = shown_title + "。" + message;
    speak_message_task(app, text);
  }
}

}  // namespace pelno::notify
