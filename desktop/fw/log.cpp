/*
 * Keeps one atomic route pointer that write and enabled read without a lock; install fills an
 * owning slot once and points the route at it, while ScopedLogger swaps the route for its
 * lifetime.
 */
#include "fw/log.hpp"

#include <atomic>
#include <mutex>

namespace fw::log {

namespace {
std::atomic<Logger*> g_route{nullptr};
std::unique_ptr<Logger>& installed() {
  static std::unique_ptr<Logger> slot;
  return slot;
}
std::mutex g_install_mu;
}  // namespace

bool install(std::unique_ptr<Logger> logger) {
  std::lock_guard lk(g_install_mu);
  if (installed()) return false;
  installed() = std::move(logger);
  g_route.store(installed().get());
  return true;
}

// Nested guards must end in reverse order, since each restores the pointer it found.
ScopedLogger::ScopedLogger(Logger* logger) : previous_(g_route.exchange(logger)) {}
ScopedLogger::~ScopedLogger() { g_route.store(previous_); }

void write(Level level, std::string_view target, std::string_view message) {
  Logger* l = g_route.load();
  if (l) l->log(level, target, message);
}

bool enabled(Level level) {
  Logger* l = g_route.load();
  return l && l->enabled(level);
}

}  // namespace fw::log
