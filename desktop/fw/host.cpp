/*
 * Supplies the fallback for the Host operations that are not pure virtual: deliveries are dropped,
 * lookups find nothing, and creating a window or tray answers an error, so a derived host
 * overrides what it supports.
 */
#include "fw/host.hpp"

#include <cstdlib>
#include <thread>

namespace fw {

// A host without windows (the headless runner's) keeps these defaults.

void Host::emit_to(const std::string&, const std::string&, const Json&) {}

void Host::send_channel(const std::string&, uint64_t, const Json&) {}

std::shared_ptr<Window> Host::window(const std::string&) const { return nullptr; }

std::vector<std::shared_ptr<Window>> Host::windows() const { return {}; }

Result<std::shared_ptr<Window>> Host::create_window(const WindowRecord&) { return err("this host has no windows"); }

// Each call gets its own thread, so functions passed in turn may overlap.
void Host::run_on_loop(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

bool Host::on_loop_thread() const { return false; }

void Host::set_invoke_handler(InvokeHandler) {}

void Host::set_window_event_handler(WindowEventHandler) {}

Result<void> Host::create_tray(const TrayRecord&, TrayHandlers) { return err("this host has no tray"); }

void Host::exit(int code) { std::exit(code); }

void Host::restart() {}

}  // namespace fw
