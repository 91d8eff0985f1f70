#pragma once
// What a host (GTK or headless) provides to the rest of the program: event
// delivery to the pages, windows by label with their operations and events,
// running work on the event loop, the tray, and ending or restarting the
// process. The program's units talk only to this interface; only main.cpp
// and the shell's start-up choose a host.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fw/json.hpp"
#include "fw/result.hpp"

namespace fw {

// ---- geometry ----

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// A monitor: its full rectangle in physical desktop coordinates (the
// primary monitor's top-left corner is (0, 0)) and its scale factor.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// ---- windows ----

// Everything a window is created from. Position and inner size are logical
// pixels; an absent position lets the window manager place the window.
struct WindowRecord {
  std::string label;
  std::string page;  // a path of the page store, e.g. "index.html"
  std::string title;
  std::optional<LogicalPosition> position;
  LogicalSize inner_size{800, 600};
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;  // also keeps it off the pager
  bool shadow = true;
  bool visible = true;
  bool focused = true;
  bool file_drop = true;  // native file drops reach the page as drag-and-drop events
  // Scripts run in the top frame at the start of every load of the
  // window's page, before the page's own.
  std::vector<std::string> start_scripts;
};

// CloseRequested: the window manager asked to close the window (Alt+F4 and
// the like). The host keeps the window as it is; what follows is the
// handler's to decide (hide it, say).
enum class WindowEventKind { Moved, Resized, Focused, CloseRequested, Destroyed, ScaleFactorChanged };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Moved;
  PhysicalPosition position;  // Moved: the new outer position
  PhysicalSize size;          // Resized: the new inner size
  bool focused = false;       // Focused
  double scale_factor = 1.0;  // ScaleFactorChanged
};

// One window. Every operation may be called from any thread; the host
// carries it out on the event-loop thread (a call from another thread waits
// for it there). A failure answers the host's error text.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  // The monitor that holds the window; nothing when it lies on none.
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;

  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  virtual Result<void> set_position(LogicalPosition position) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> set_skip_taskbar(bool on) = 0;
  // Click-through: the window takes no pointer input while on.
  virtual Result<void> set_ignore_cursor_events(bool ignore) = 0;
  // Starts a window-manager move with the pointer button held now.
  virtual Result<void> start_dragging() = 0;

  // Sends an event to this window's page only.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// Who made a command call: the calling window's label and the origin of its
// page (for the grant check and window-relative commands).
struct CallContext {
  std::string label;
  std::string origin;
};

// Answers one command call exactly once, from any thread.
using Answer = std::function<void(Result<Json>)>;
// Receives every command call of the pages.
using InvokeHandler =
    std::function<void(const CallContext& ctx, const std::string& cmd, const Json& args, Answer answer)>;
// Receives every window event, on the event-loop thread.
using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;

// ---- tray ----

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayRecord {
  std::string id;
  std::string tooltip;
  // Raw RGBA pixels, rows from the top.
  std::vector<uint8_t> icon_rgba;
  uint32_t icon_width = 0;
  uint32_t icon_height = 0;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayHandlers {
  std::function<void(const std::string& menu_id)> on_menu;
  std::function<void(const TrayEvent& event)> on_event;
};

// ---- pages ----

// One answer of the page store to a web-view request.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};

// Serves a request path ("/index.html") of our own origin.
using PageServer = std::function<PageResponse(const std::string& path)>;

// ---- the host ----

class Host {
 public:
  virtual ~Host() = default;

  // Sends an event to every window. Must return without running page code
  // in the caller's thread; safe from any thread, also under a lock.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Sends an event to the window with this label only (none: dropped).
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // Sends one message on a page's channel (a callback the page passed as a
  // command argument) in the window with this label; messages of one channel
  // arrive in the order sent. Hosts without pages drop it.
  virtual void send_channel(const std::string& label, uint64_t channel_id, const Json& message);

  // The window with this label, or null.
  virtual std::shared_ptr<Window> window(const std::string& label) const;
  virtual std::vector<std::shared_ptr<Window>> windows() const;
  virtual Result<std::shared_ptr<Window>> create_window(const WindowRecord& record);

  // Runs `fn` on the event-loop thread, soon; never inside the caller.
  virtual void run_on_loop(std::function<void()> fn);
  virtual bool on_loop_thread() const;

  virtual void set_invoke_handler(InvokeHandler handler);
  virtual void set_window_event_handler(WindowEventHandler handler);

  virtual Result<void> create_tray(const TrayRecord& record, TrayHandlers handlers);

  // Ends the process with this code / starts the program anew in its place.
  virtual void exit(int code);
  virtual void restart();
};

}  // namespace fw
