#pragma once
// Native dialogs through GTK 3: the file chooser for open (files, several
// files, a folder; with filters) and save, and a message box. GTK is used
// only on the event-loop thread: each call hands the dialog to the loop and
// blocks the calling task until the user answers, so it must not be called
// on the loop thread itself.
#include <functional>

#include "fw/plugins.hpp"

namespace fw::platform {

class GtkDialogs final : public DialogPlugin {
 public:
  using RunOnLoop = std::function<void(std::function<void()>)>;
  // `run_on_loop` queues work on the GTK main loop (the host's run_on_loop);
  // `on_loop_thread` tells whether the caller is that thread.
  GtkDialogs(RunOnLoop run_on_loop, std::function<bool()> on_loop_thread);

  Result<std::optional<std::vector<std::string>>> open(const OpenDialogOptions& options) override;
  Result<std::optional<std::string>> save(const SaveDialogOptions& options) override;
  // `kind`: "info", "warning" or "error" (anything else reads as "info").
  Result<void> message(const std::string& title, const std::string& message, const std::string& kind) override;

  // The file-name pattern of one filter extension, matching any letter case
  // ("png" -> "*.[pP][nN][gG]"); "*" matches every file.
  static std::string extension_pattern(const std::string& extension);

 private:
  RunOnLoop run_on_loop_;
  std::function<bool()> on_loop_thread_;
};

}  // namespace fw::platform
