#pragma once
// One guard for thread bodies (and the callbacks they run): an exception
// that would leave the body, and so end the process or be swallowed
// unseen, is logged with what was running, and the caller may react to it.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "fw/log.hpp"

namespace fw {

// The text of the exception being handled: its what() for a standard
// exception, "未知异常" for anything else. Call only inside a catch block.
inline std::string current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
      return {};
    }
  } catch (...) {
    return "未知异常";
  }
}

namespace detail {

template <class Body, class OnFailure>
bool run_guarded(std::string_view target, std::string_view what, std::string_view suffix, Body&& body,
                 OnFailure&& on_failure) noexcept {
  std::string text;
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    text = current_exception_text();
  }
  try {
    log::error(target, "{}{}: {}", what, suffix, text);
  } catch (...) {
    // Nothing is left to tell it to.
  }
  try {
    std::forward<OnFailure>(on_failure)(text);
  } catch (...) {
    try {
      log::error(target, "{}{}: {}", what, suffix, current_exception_text());
    } catch (...) {
    }
  }
  return false;
}

inline void ignore_failure(const std::string&) {}

}  // namespace detail

// Runs `body`. When an exception leaves it, logs "{what}: {text}" at level
// Error under `target` and then calls `on_failure(text)`; nothing escapes.
// True when the body returned normally.
template <class Body, class OnFailure = decltype(&detail::ignore_failure)>
bool guarded(std::string_view target, std::string_view what, Body&& body,
             OnFailure&& on_failure = &detail::ignore_failure) noexcept {
  return detail::run_guarded(target, what, "", std::forward<Body>(body), std::forward<OnFailure>(on_failure));
}

// The same for the whole body of a thread named `name`: the line reads
// "{name} 线程异常结束: {text}".
template <class Body, class OnFailure = decltype(&detail::ignore_failure)>
bool guarded_thread(std::string_view target, std::string_view name, Body&& body,
                    OnFailure&& on_failure = &detail::ignore_failure) noexcept {
  return detail::run_guarded(target, name, " 线程异常结束", std::forward<Body>(body),
                             std::forward<OnFailure>(on_failure));
}

}  // namespace fw
