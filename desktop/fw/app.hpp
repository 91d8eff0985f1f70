#pragma once
// The application handle: a cheap, copyable reference to the running
// application, passed to every command and task. Through it a component
// emits events, opens stores, reaches the run time, the plugins and the
// seams, and finds the process-wide state of each unit.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "fw/host.hpp"
#include "fw/json.hpp"
#include "fw/plugins.hpp"
#include "fw/result.hpp"
#include "fw/runtime.hpp"
#include "fw/seams.hpp"
#include "fw/store.hpp"

namespace fw {

struct AppParts {
  std::shared_ptr<Host> host;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Random> random;
  std::shared_ptr<Env> env;
  Paths paths;
  std::shared_ptr<NotificationPlugin> notifications;
  // Every host registers these; one left empty is a misconfiguration that
  // the start logs as an error, and each call of it answers an error.
  std::shared_ptr<OpenerPlugin> opener;
  std::shared_ptr<AutostartPlugin> autostart;
  std::shared_ptr<DialogPlugin> dialogs;
  // The stores; none given: a StoreRegistry over paths.app_data_dir.
  std::shared_ptr<Stores> stores;
};

class AppCore;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  void emit(const std::string& event, const Json& payload = Json()) const;
  Result<std::shared_ptr<Store>> store(const std::string& name) const;

  Host& host() const;
  Runtime& runtime() const;
  Stores& stores() const;
  Clock& clock() const;
  Random& random() const;
  Env& env() const;
  const Paths& paths() const;
  NotificationPlugin& notifications() const;
  OpenerPlugin& opener() const;
  AutostartPlugin& autostart() const;
  DialogPlugin& dialogs() const;

  // The process-wide state of type T (a registry, a running flag, a lock),
  // created on first use and kept for the life of the application.
  template <class T>
  T& state() const;

  explicit operator bool() const { return static_cast<bool>(core_); }
  std::shared_ptr<AppCore> core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

class AppCore {
 public:
  explicit AppCore(AppParts parts);
  ~AppCore();

  AppParts parts;
  std::shared_ptr<Stores> stores;

  template <class T>
  T& state() {
    std::lock_guard lk(state_mu_);
    auto& slot = state_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  Runtime& runtime() { return *runtime_; }

 private:
  std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  // Destroyed first (declared last): queued tasks run to their end before
  // the state and the stores they may touch go away.
  std::unique_ptr<Runtime> runtime_;
};

template <class T>
T& AppHandle::state() const {
  return core_->state<T>();
}

}  // namespace fw
