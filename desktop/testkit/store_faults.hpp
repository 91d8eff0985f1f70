#pragma once
// The stores of a folder with faults on demand: a StoreRegistry wrapped so
// that a test can make opening or saving a store fail with a given text,
// and can forget the loaded stores so the next open reads the files again.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/store.hpp"

namespace testkit {

class FaultyStores final : public fw::Stores {
 public:
  explicit FaultyStores(std::filesystem::path dir);

  fw::Result<std::shared_ptr<fw::Store>> open(const std::string& name) override;
  const std::filesystem::path& dir() const override { return dir_; }

  // A non-empty text makes open (or save) of that store fail with the
  // text. An empty name matches every store.
  void fail_open(const std::string& name, std::string error);
  void fail_save(const std::string& name, std::string error);
  void clear_faults();
  // Forgets the loaded stores, so the next open reads the files again.
  void forget_all();

 private:
  struct Faults {
    std::mutex mu;
    std::map<std::string, std::string> open;
    std::map<std::string, std::string> save;
    std::optional<std::string> find(const std::map<std::string, std::string>& m, const std::string& name);
  };

  std::filesystem::path dir_;
  std::shared_ptr<Faults> faults_;
  std::mutex mu_;
  std::shared_ptr<fw::StoreRegistry> registry_;
};

// The fault wrapper of an application built on one (TestApp's).
FaultyStores& store_faults(const fw::AppHandle& app);

}  // namespace testkit
