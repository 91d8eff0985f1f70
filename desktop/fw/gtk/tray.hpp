#pragma once
// The tray icon of the GTK host. With a StatusNotifier watcher on the
// session bus it is an AppIndicator: every click opens its menu and it
// reports no clicks of its own (so a left click shows the menu, whose items
// do the work). Without one it is a GtkStatusIcon in the XEmbed tray: it
// reports presses and releases of every button (a release of the left
// button is Click/Left/Up), double clicks, and opens the menu on a
// right-button release (or a left one when the record asks for it).
#include <memory>

#include "fw/host.hpp"

namespace fw::gtk {

struct TrayState {
  static Result<std::unique_ptr<TrayState>> create(const TrayRecord& record, TrayHandlers handlers);
  ~TrayState();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace fw::gtk
