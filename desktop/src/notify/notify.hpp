#pragma once
// The intake of an accepted message: `new-message`, a toast and, with
// auto_play, reading it aloud.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fw/app.hpp"
#include "notify/log_target.hpp"

namespace pelno::notify {

// Toasts that may wait to be shown, kept per application in
// app.state<ToastSettings>(); beyond it the oldest waiting one gives way.
struct ToastSettings {
  size_t queue_capacity = 32;
};

// Returns once the event is emitted and the tasks are started; `time` 0
// means "stamp it now" (Unix seconds).
void handle_incoming_message(const fw::AppHandle& app, const std::string& id, const std::string& title,
                             const std::string& message, const std::string& package, int64_t time);

}  // namespace pelno::notify
