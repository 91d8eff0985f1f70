#pragma once
// The Linux host: GTK 3 windows with a WebKitGTK 4.1 web view each, on the
// X11 backend, with the GTK main loop on the main thread.
//
// Pages come from the custom scheme "pelno" (origin pelno://localhost),
// answered by the page server given at creation; navigation away from that
// origin is refused. Pages call commands through the script message handler
// "pelno" (with reply); events reach them through window.__PELNO__.event.
// Both windows share one web process. See docs/bridge.md.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fw/host.hpp"

namespace fw::gtk {

struct GtkHostOptions {
  // Answers every request of our origin. Called on the loop thread.
  PageServer pages;
  // Scripts added to every page at document start (main frame only).
  std::vector<std::string> page_scripts;
  // Lets WebKitWebDriver drive the window `main` (test builds only). The
  // name must equal the browserName the WebDriver client asks for.
  bool automation = false;
  std::string automation_name = "pelno-desktop";
  std::string automation_version = "1.0";
  // The program's own arguments and executable, for restart(). The path is
  // read once at start: after an update renamed a new program over it,
  // /proc/self/exe still names the old, deleted file.
  std::vector<std::string> argv;
  std::string executable;
  // The default icon of every window (raw RGBA, rows from the top); none
  // when empty or not a whole picture.
  std::vector<uint8_t> default_icon_rgba;
  uint32_t default_icon_width = 0;
  uint32_t default_icon_height = 0;
  // How long a page's request for its events waits for one before it is
  // answered empty and the page waits for the host's ring (see
  // docs/bridge.md). The answer is made in the JavaScript context the
  // request came in, which WebKit lets go of after some ten idle seconds.
  std::chrono::milliseconds pull_hold{3000};
  // Without a compositor: how long a window's new shape waits at most for
  // its page to draw what it takes in before it is set regardless.
  std::chrono::milliseconds shape_paint_wait{3000};
};

class HostWindow;
struct TrayState;

class GtkHost final : public Host, public std::enable_shared_from_this<GtkHost> {
 public:
  // Initialises GTK on the X11 backend; must run on the main thread, which
  // becomes the loop thread. Fails when no X display can be opened.
  static Result<std::shared_ptr<GtkHost>> create(GtkHostOptions options);
  ~GtkHost() override;

  // Runs `on_ready` on the loop once it has started, then the loop itself;
  // returns only after quit() (the program ends through exit()).
  void run(std::function<void()> on_ready);
  void quit();

  void emit(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  std::shared_ptr<Window> window(const std::string& label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  Result<std::shared_ptr<Window>> create_window(const WindowRecord& record) override;
  void run_on_loop(std::function<void()> fn) override;
  bool on_loop_thread() const override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  Result<void> create_tray(const TrayRecord& record, TrayHandlers handlers) override;
  void exit(int code) override;
  void restart() override;

  // A message on a channel that the page of window `label` opened.
  void send_channel(const std::string& label, uint64_t id, const Json& message);

  // ---- used by the windows (loop thread) ----
  void dispatch_call(const std::string& label, const std::string& json_text, std::function<void(Result<Json>)> answer);
  void deliver_window_event(Window& window, const WindowEvent& event);
  void forget_window(const std::string& label);
  const GtkHostOptions& options() const { return options_; }
  void* web_context() const { return web_context_; }
  // The view the automation session drives (null: none yet).
  void* automation_view() const;

  // Runs `fn` on the loop and waits for its result (at once when already
  // on the loop).
  template <class F>
  auto call(F fn) -> decltype(fn());

 private:
  explicit GtkHost(GtkHostOptions options);
  void setup_web_context();
  void set_default_icon();

  GtkHostOptions options_;
  std::thread::id loop_thread_;
  void* web_context_ = nullptr;  // WebKitWebContext*
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<HostWindow>> windows_;
  std::vector<std::string> order_;  // labels in creation order
  InvokeHandler invoke_;
  WindowEventHandler window_events_;
  std::unique_ptr<TrayState> tray_;
};

// Marshalling helper used by call(): posts `job` to the loop and blocks
// until it ran.
void run_on_loop_and_wait(GtkHost& host, std::function<void()> job);

template <class F>
auto GtkHost::call(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_loop_thread()) return fn();
  std::optional<R> out;
  run_on_loop_and_wait(*this, [&] { out.emplace(fn()); });
  return std::move(*out);
}

}  // namespace fw::gtk
