// GLib's log output (and with it that of the libraries built on GLib:
// libnotify, libsecret, GTK, WebKit) through the process-wide logger.
#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fw/log.hpp"
#include "fw/text.hpp"

namespace fw::log {

namespace {

Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

// A field's value as text (GLib gives a length of -1 for a C string).
std::string_view field_text(const GLogField& f) {
  if (!f.value) return {};
  const char* text = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(f.length));
}

// A library that warns on every call (libnotify without a notification
// service: "Failed to connect to proxy" for every toast) says it once: a
// warning or error already written is not written again. Bounded, so a
// flood of distinct texts cannot grow it without end.
bool first_time(const std::string& line) {
  static std::mutex mu;
  static std::unordered_set<std::string> seen;
  std::lock_guard lk(mu);
  if (seen.size() >= 1024) seen.clear();
  return seen.insert(line).second;
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  Level level = level_of(flags);
  if (!enabled(level)) return G_LOG_WRITER_HANDLED;
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key ? fields[i].key : "";
    if (key == "MESSAGE")
      message = field_text(fields[i]);
    else if (key == "GLIB_DOMAIN")
      domain = field_text(fields[i]);
  }
  // A message can carry text from outside (a toast's title in a D-Bus
  // error): control characters are escaped, so it stays one line.
  std::string line = log_safe(message);
  if (!domain.empty()) line = std::string(domain) + ": " + line;
  if (level <= Level::Warn && !first_time(line)) return G_LOG_WRITER_HANDLED;
  write(level, kGlibTarget, line);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
  // GLib takes one writer per process, set once.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib_record, nullptr, nullptr); });
}

}  // namespace fw::log
