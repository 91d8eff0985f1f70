#pragma once
// The intake of an accepted message: `new-message`, a toast and, with
// auto_play, reading it aloud.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fw/app.hpp"
#include "notify/log_target.hpp"

namespace pelno::notify {

// Toasts that may wait to be shown, kept per application in
// app.state<ToastSettings>(); beyond it the oldest waiting one gives way.
struct ToastSettings {
  size_t queue_capacity = 32;
};

// Returns once the event is emitted and the tasks are started (with a
// ToastStartLater alive on the thread: once the toast is queued); `time` 0
// means "stamp it now" (Unix seconds).
void handle_incoming_message(const fw::AppHandle& app, const std::string& id, const std::string& title,
                             const std::string& message, const std::string& package, int64_t time);

// While one lives on a thread, the task that shows the queued toasts, when
// a message taken in there has to start it, is started as it ends instead:
// an intake that answers its phone before it lets go of this keeps the
// start (the wake-up of another thread) off the answer's way. The toast
// itself is queued at once, in the order the messages came.
class ToastStartLater {
 public:
  ToastStartLater();
  ~ToastStartLater();
  ToastStartLater(const ToastStartLater&) = delete;
  ToastStartLater& operator=(const ToastStartLater&) = delete;

  // Starts the task that shows the queued toasts, or leaves that to the
  // thread's ToastStartLater.
  static void start(const fw::AppHandle& app);

 private:
  ToastStartLater* outer_;
  std::optional<fw::AppHandle> app_;  // the task to start, if any
};

}  // namespace pelno::notify
