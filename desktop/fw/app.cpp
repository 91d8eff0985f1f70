#include "fw/app.hpp"

#include <fmt/format.h>

#include "fw/log.hpp"

namespace fw {

namespace {

// A host that registers no layer for a plugin is misconfigured: its calls
// answer an error naming the missing plugin instead of doing nothing.
std::string missing_text(const char* kind) { return fmt::format("no {} plugin is registered", kind); }

class MissingOpener final : public OpenerPlugin {
 public:
  Result<void> open_url(const std::string&) override { return err(missing_text("opener")); }
  Result<void> open_path(const std::string&) override { return err(missing_text("opener")); }
};

class MissingAutostart final : public AutostartPlugin {
 public:
  Result<bool> is_enabled() override { return err(missing_text("autostart")); }
  Result<void> enable() override { return err(missing_text("autostart")); }
  Result<void> disable() override { return err(missing_text("autostart")); }
};

class MissingDialogs final : public DialogPlugin {
 public:
  Result<std::optional<std::vector<std::string>>> open(const OpenDialogOptions&) override {
    return err(missing_text("dialog"));
  }
  Result<std::optional<std::string>> save(const SaveDialogOptions&) override { return err(missing_text("dialog")); }
  Result<void> message(const std::string&, const std::string&, const std::string&) override {
    return err(missing_text("dialog"));
  }
};

// `Missing` is named by the caller while `Plugin` is deduced from the slot. A filled slot is left
// alone, so the error is logged once for an empty slot, when the core is built, and not again at
// each call.
template <class Missing, class Plugin>
void stand_in_if_missing(std::shared_ptr<Plugin>& slot, const char* kind) {
  if (slot) return;
  log::error(kLogTarget, "{}: its calls answer an error", missing_text(kind));
  slot = std::make_shared<Missing>();
}

}  // namespace

// The stores are chosen from `parts`, not from `p`, which the move has already taken from. This
// relies on `parts` being declared before `stores` in the class, since members are initialised in
// declaration order.
AppCore::AppCore(AppParts p)
    : parts(std::move(p)),
      stores(parts.stores ? parts.stores : std::make_shared<StoreRegistry>(parts.paths.app_data_dir)),
      runtime_(std::make_unique<Runtime>()) {
  stand_in_if_missing<MissingOpener>(parts.opener, "opener");
  stand_in_if_missing<MissingAutostart>(parts.autostart, "autostart");
  stand_in_if_missing<MissingDialogs>(parts.dialogs, "dialog");
}

AppCore::~AppCore() {
  // Let queued and running tasks end while everything they use still exists.
  runtime_.reset();
}

void AppHandle::emit(const std::string& event, const Json& payload) const { core_->parts.host->emit(event, payload); }

Result<std::shared_ptr<Store>> AppHandle::store(const std::string& name) const { return core_->stores->open(name); }

Host& AppHandle::host() const { return *core_->parts.host; }
Runtime& AppHandle::runtime() const { return core_->runtime(); }
Stores& AppHandle::stores() const { return *core_->stores; }
Clock& AppHandle::clock() const { return *core_->parts.clock; }
Random& AppHandle::random() const { return *core_->parts.random; }
Env& AppHandle::env() const { return *core_->parts.env; }
const Paths& AppHandle::paths() const { return core_->parts.paths; }
NotificationPlugin& AppHandle::notifications() const { return *core_->parts.notifications; }
OpenerPlugin& AppHandle::opener() const { return *core_->parts.opener; }
AutostartPlugin& AppHandle::autostart() const { return *core_->parts.autostart; }
DialogPlugin& AppHandle::dialogs() const { return *core_->parts.dialogs; }

}  // namespace fw
