#include "framework/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/fd.hpp"
#include "framework/text.hpp"

namespace fw {

namespace fs = std::filesystem;

Store::Store(std::string name, fs::path file, Json data, std::function<Result<void>(const std::string&)> save_hook)
    : name_(std::move(name)), file_(std::move(file)), data_(std::move(data)), save_hook_(std::move(save_hook)) {
  if (!data_.is_object()) data_ = Json::object();
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  data_[key] = std::move(value);
}

bool Store::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  return data_.erase(key) > 0;
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

Json Store::snapshot() const {
  std::lock_guard lk(mu_);
  return data_;
}

Result<void> Store::save() {
  if (save_hook_) {
    if (auto r = save_hook_(name_); !r) return r;
  }
  // One save at a time per store, so two saves cannot race on the temp file
  // or put an older snapshot over a newer one.
  std::lock_guard save_lk(save_mu_);
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return err(fmt_error("failed to create the store folder", ec));
  // A temp name of its own for every save (created 0600, never an existing
  // file), so two handles on one file never write into the same temp file.
  std::string tmp = file_.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  ::fchmod(fd, 0600);
  auto w = write_all_fd(fd, text);
  if (w && ::fsync(fd) != 0) w = err(os_error_text(errno));
  if (::close(fd) != 0 && w) w = err(os_error_text(errno));
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), file_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  return {};
}

std::string Store::fmt_error(const char* what, const std::error_code& ec) {
  return std::string(what) + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

StoreRegistry::StoreRegistry(fs::path dir) : dir_(std::move(dir)) {}

std::optional<std::string> StoreRegistry::fault(const std::map<std::string, std::string>& m,
                                                const std::string& name) const {
  std::lock_guard lk(mu_);
  for (const auto& key : {name, std::string()}) {
    auto it = m.find(key);
    if (it != m.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

Result<std::shared_ptr<Store>> StoreRegistry::open(const std::string& name) {
  if (auto f = fault(open_faults_, name)) return err(*f);
  std::lock_guard lk(mu_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return err("invalid store name");
  fs::path file = dir_ / name;
  Json data = Json::object();
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return err("failed to read the store file " + file.string());
    std::string text = ss.str();
    // The parser's own message can quote the file; ours never does.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return err("the store file " + file.string() + " is not valid JSON");
    if (!parsed.is_object()) return err("the store file " + file.string() + " does not hold a JSON object");
    data = std::move(parsed);
  } else if (fs::exists(file)) {
    return err("failed to open the store file " + file.string());
  }
  auto store = std::make_shared<Store>(name, file, std::move(data),
                                       [this](const std::string& n) { return check_save(n); });
  stores_[name] = store;
  return store;
}

Result<void> StoreRegistry::check_save(const std::string& name) {
  if (auto f = fault(save_faults_, name)) return err(*f);
  return {};
}

void StoreRegistry::fail_open(const std::string& name, std::string error) {
  std::lock_guard lk(mu_);
  open_faults_[name] = std::move(error);
}

void StoreRegistry::fail_save(const std::string& name, std::string error) {
  std::lock_guard lk(mu_);
  save_faults_[name] = std::move(error);
}

void StoreRegistry::clear_faults() {
  std::lock_guard lk(mu_);
  open_faults_.clear();
  save_faults_.clear();
}

void StoreRegistry::forget_all() {
  std::lock_guard lk(mu_);
  stores_.clear();
}

}  // namespace fw
