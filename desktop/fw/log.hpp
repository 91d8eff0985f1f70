#pragma once
// Log records with a level and a target (the module path of the code that
// makes them). One process-wide logger receives every record; until one is
// installed records go nowhere.
#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace fw {

// The target of the records the framework itself makes (commands, tasks,
// stores): the same as the program's own top-level records.
inline constexpr const char* kLogTarget = "desktop_lib";

}  // namespace fw

namespace fw::log {

enum class Level { Error, Warn, Info, Debug, Trace };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() {}
};

// Installs the process-wide logger. The slot is filled once: a second call
// returns false and the logger passed in is released.
bool install(std::unique_ptr<Logger> logger);

// For tests: routes every record to `logger` until the returned guard goes
// out of scope (then the previous route is restored).
class ScopedLogger {
 public:
  explicit ScopedLogger(Logger* logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  Logger* previous_;
};

// The target of the records that GLib and the libraries on it make.
inline constexpr const char* kGlibTarget = "glib";

// Routes GLib's log output (g_log, g_warning, g_critical, g_message and
// the structured log of every library built on GLib: libnotify, libsecret,
// GTK, WebKit) through the process-wide logger with the target "glib",
// "{domain}: {message}", instead of straight to standard error. Start-up
// calls it once, right after the logger is installed; later calls do
// nothing. Errors and criticals are Error records, warnings Warn,
// messages and infos Info, debug output Debug (so never printed). A fatal
// GLib error still ends the process after its line is written.
void route_glib_log();

// Sends one already formatted record to the current logger.
void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fw::log
