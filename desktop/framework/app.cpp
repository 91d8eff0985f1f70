/*
 * Builds the application's shared core from supplied parts and lets handles reach it by plain
 * forwarding. Opener, autostart and dialogs fall back to recording versions when absent; the
 * handle's other accessors dereference their part unchecked, so it must have been supplied. On
 * destruction the runtime goes first, while the parts and stores still exist.
 */
#include "framework/app.hpp"

namespace fw {

// The store registry takes its path from the member `parts`, as `p` has been moved from by then.
// This needs `parts` to be declared before `stores`.
AppCore::AppCore(AppParts p)
    : parts(std::move(p)),
      stores(std::make_unique<StoreRegistry>(parts.paths.app_data_dir)),
      runtime_(std::make_unique<Runtime>()) {
  if (!parts.opener) parts.opener = std::make_shared<RecordingOpener>();
  if (!parts.autostart) parts.autostart = std::make_shared<RecordingAutostart>();
  if (!parts.dialogs) parts.dialogs = std::make_shared<RecordingDialogs>();
}

AppCore::~AppCore() {
  // Let queued and running tasks end while everything they use still exists.
  runtime_.reset();
}

void AppHandle::emit(const std::string& event, const Json& payload) const { core_->parts.host->emit(event, payload); }

Result<std::shared_ptr<Store>> AppHandle::store(const std::string& name) const { return core_->stores->open(name); }

Host& AppHandle::host() const { return *core_->parts.host; }
Runtime& AppHandle::runtime() const { return core_->runtime(); }
StoreRegistry& AppHandle::stores() const { return *core_->stores; }
Clock& AppHandle::clock() const { return *core_->parts.clock; }
Random& AppHandle::random() const { return *core_->parts.random; }
Env& AppHandle::env() const { return *core_->parts.env; }
const Paths& AppHandle::paths() const { return core_->parts.paths; }
NotificationPlugin& AppHandle::notifications() const { return *core_->parts.notifications; }
OpenerPlugin& AppHandle::opener() const { return *core_->parts.opener; }
AutostartPlugin& AppHandle::autostart() const { return *core_->parts.autostart; }
DialogPlugin& AppHandle::dialogs() const { return *core_->parts.dialogs; }

}  // namespace fw
