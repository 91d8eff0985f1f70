// GLib's log output reaches the process-wide logger, not standard error.
#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fw/log.hpp"

namespace {

// Keeps each record in memory in the order it arrives, so that whole runs can be compared.
class Capture final : public fw::log::Logger {
 public:
  // The enum puts severe levels first, so this lets through Info and whatever ranks above it.
  bool enabled(fw::log::Level level) const override { return level <= fw::log::Level::Info; }
  void log(fw::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu);
    lines.push_back({level, std::string(target), std::string(message)});
  }
  // The defaulted comparison lets two lists of lines be compared in one step.
  struct Line {
    fw::log::Level level;
    std::string target;
    std::string message;
    bool operator==(const Line&) const = default;
  };
  // Guards lines, as records may be logged from other threads.
  std::mutex mu;
  std::vector<Line> lines;
};

TEST(GlibLog, RecordsOfGlibAndItsLibrariesGoThroughTheLogger) {
  fw::log::route_glib_log();
  fw::log::route_glib_log();  // a second call changes nothing
  Capture capture;
  // Declared after capture and so destroyed before it; the route never outlives the logger it
  // points to.
  fw::log::ScopedLogger route(&capture);
  using L = fw::log::Level;

  // The line break must come out as the four characters \x0a, so one message cannot pass for two
  // log lines.
  g_log("libnotify", G_LOG_LEVEL_WARNING, "Failed to show %s", "notice\nforged line");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion failed");
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "plain message");
  g_log("GLib", G_LOG_LEVEL_INFO, "info");
  g_log("GLib", G_LOG_LEVEL_DEBUG, "debug is never printed");
  // The structured call does not go through handlers set for g_log, so it needs a check of its
  // own.
  g_log_structured("WebKit", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 7);

  std::lock_guard lk(capture.mu);
  // Critical maps to Error, while Message and Info both map to Info. The domain is put before the
  // text, and a null domain adds nothing.
  const std::vector<Capture::Line> expected = {
      {L::Warn, "glib", "libnotify: Failed to show notice\\x0aforged line"},
      {L::Error, "glib", "Gtk: gtk_widget_show: assertion failed"},
      {L::Info, "glib", "plain message"},
      {L::Info, "glib", "GLib: info"},
      {L::Warn, "glib", "WebKit: structured 7"},
  };
  EXPECT_EQ(capture.lines, expected);
}

TEST(GlibLog, AWarningThatRepeatsIsWrittenOnce) {
  fw::log::route_glib_log();
  Capture capture;
  fw::log::ScopedLogger route(&capture);
  for (int i = 0; i < 100; ++i) {
    g_log("libnotify", G_LOG_LEVEL_WARNING, "Failed to connect to proxy");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "a message each time");
  }
  g_log("libnotify", G_LOG_LEVEL_WARNING, "another warning");
  std::lock_guard lk(capture.mu);
  size_t proxy = 0, messages = 0, other = 0;
  for (const auto& l : capture.lines) {
    proxy += l.message == "libnotify: Failed to connect to proxy";
    messages += l.message == "a message each time";
    other += l.message == "libnotify: another warning";
  }
  EXPECT_EQ(proxy, 1u);
  EXPECT_EQ(messages, 100u);  // only warnings and errors are held back
  // Same domain and level but another text: repeats are told apart by the message.
  EXPECT_EQ(other, 1u);
}

}  // namespace
