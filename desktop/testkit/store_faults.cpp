/*
 * Puts injected failures in front of a real store registry. Opening checks the open faults first
 * and then goes to the current registry, while saving is caught in the write function given to
 * that registry. The fault tables have their own lock and shared owner, apart from the registry
 * pointer, so replacing the registry keeps the faults that are set.
 */
#include "testkit/store_faults.hpp"

#include <stdexcept>
#include <utility>

namespace testkit {

std::optional<std::string> FaultyStores::Faults::find(const std::map<std::string, std::string>& m,
                                                      const std::string& name) {
  std::lock_guard lk(mu);
  for (const auto& key : {name, std::string()}) {
    // The store's own entry is tried before the one for every store. An empty text counts as no
    // fault, so with "" set to "locked" and "a.json" set to "", opening "a.json" still fails with
    // "locked".
    auto it = m.find(key);
    if (it != m.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

FaultyStores::FaultyStores(std::filesystem::path dir) : dir_(std::move(dir)), faults_(std::make_shared<Faults>()) {
  // Also builds the first registry; dir_ and faults_ must be set by then.
  forget_all();
}

fw::Result<std::shared_ptr<fw::Store>> FaultyStores::open(const std::string& name) {
  if (auto f = faults_->find(faults_->open, name)) return fw::err(*f);
  std::shared_ptr<fw::StoreRegistry> registry;
  {
    std::lock_guard lk(mu_);
    // The copy keeps this registry alive if forget_all swaps it during the open, which runs
    // without the lock.
    registry = registry_;
  }
  return registry->open(name);
}

void FaultyStores::fail_open(const std::string& name, std::string error) {
  std::lock_guard lk(faults_->mu);
  faults_->open[name] = std::move(error);
}

void FaultyStores::fail_save(const std::string& name, std::string error) {
  std::lock_guard lk(faults_->mu);
  faults_->save[name] = std::move(error);
}

void FaultyStores::clear_faults() {
  std::lock_guard lk(faults_->mu);
  faults_->open.clear();
  faults_->save.clear();
}

void FaultyStores::forget_all() {
  // A save fault is looked up by the store's file name at each write, also
  // for the stores loaded before.
  std::weak_ptr<Faults> weak = faults_;
  fw::StoreWrite write = [weak](const std::filesystem::path& file, const std::string& text) -> fw::Result<void> {
    if (auto faults = weak.lock())
      if (auto f = faults->find(faults->save, file.filename().string())) return fw::err(*f);
    return fw::write_store_file(file, text);
  };
  auto fresh = std::make_shared<fw::StoreRegistry>(dir_, std::move(write));
  std::lock_guard lk(mu_);
  registry_ = std::move(fresh);
}

FaultyStores& store_faults(const fw::AppHandle& app) {
  auto* faulty = dynamic_cast<FaultyStores*>(&app.stores());
  if (!faulty) throw std::logic_error("the application's stores have no fault wrapper");
  return *faulty;
}

}  // namespace testkit
