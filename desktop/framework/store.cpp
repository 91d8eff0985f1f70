#include "framework/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "framework/fd.hpp"
#include "framework/text.hpp"

namespace fw {

namespace fs = std::filesystem;

Store::Store(std::string name, fs::path file, Json data, std::function<Result<void>(const std::string&)> save_hook)
    : name_(std::move(name)), file_(std::move(file)), data_(std::move(data)), save_hook_(std::move(save_hook)) {
  if (!data_.is_object()) data_ = Json::object();
  on_disk_ = data_;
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
  duplicates_.erase(key);
}

bool Store::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  duplicates_.erase(key);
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
  // One save at a time per store, so two saves cannot race on the temp file
  // or put an older snapshot over a newer one.
  std::lock_guard save_lk(save_mu_);
  Json written = snapshot();
  Result<void> r = save_hook_ ? save_hook_(name_) : Result<void>();
  if (r) r = write_file(written.dump(2, ' ', false, Json::error_handler_t::replace));
  if (r) {
    on_disk_ = std::move(written);
    return r;
  }
  // Back to the file's values, key by key, where memory still holds what
  // this save tried to write.
  std::lock_guard lk(mu_);
  std::set<std::string> touched;
  for (auto it = written.begin(); it != written.end(); ++it) touched.insert(it.key());
  for (auto it = on_disk_.begin(); it != on_disk_.end(); ++it) touched.insert(it.key());
  for (const auto& key : touched) {
    auto now = data_.find(key);
    auto tried = written.find(key);
    const bool unchanged = (now == data_.end() && tried == written.end()) ||
                           (now != data_.end() && tried != written.end() && *now == *tried);
    if (!unchanged) continue;
    if (auto disk = on_disk_.find(key); disk != on_disk_.end())
      data_[key] = *disk;
    else
      data_.erase(key);
  }
  return r;
}

Result<void> Store::commit(const std::vector<std::pair<std::string, Json>>& changes) {
  std::lock_guard save_lk(save_mu_);
  Json next = snapshot();
  for (const auto& [key, value] : changes) next[key] = value;
  Result<void> r = save_hook_ ? save_hook_(name_) : Result<void>();
  if (r) r = write_file(next.dump(2, ' ', false, Json::error_handler_t::replace));
  if (!r) return r;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, value] : changes) {
      data_[key] = value;
      duplicates_.erase(key);
    }
  }
  on_disk_ = std::move(next);
  return r;
}

std::vector<std::string> Store::duplicate_key_objects(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = duplicates_.find(key);
  if (it == duplicates_.end()) return {};
  return it->second;
}

void Store::set_duplicate_key_objects(std::map<std::string, std::vector<std::string>> found) {
  std::lock_guard lk(mu_);
  duplicates_ = std::move(found);
}

Result<void> Store::write_file(const std::string& text) {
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

namespace {

// Finds, while the parser reads a store file, the objects that give a key
// twice. JSON keeps the last value of such a key; readers that must refuse
// such objects ask the store for them by the top-level key they lie under.
class DuplicateKeyFinder {
 public:
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: frames_.push_back({true}); break;
      case Json::parse_event_t::array_start: frames_.push_back({false}); break;
      case Json::parse_event_t::key: {
        Frame& f = frames_.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second) f.duplicate = true;
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (frames_.back().duplicate && frames_.size() >= 2) record();
        frames_.pop_back();
        next_element();
        break;
      case Json::parse_event_t::value: next_element(); break;
    }
    return true;
  }

  std::map<std::string, std::vector<std::string>> take() { return std::move(found_); }

 private:
  struct Frame {
    bool object = false;
    size_t index = 0;  // arrays: the element being read
    std::string key;   // objects: the key being read
    std::set<std::string> keys;
    bool duplicate = false;
  };

  void next_element() {
    if (!frames_.empty() && !frames_.back().object) frames_.back().index++;
  }

  // The pointer of the innermost container, from inside the value of the
  // root's current key (frames_[0] is the store's own object).
  void record() {
    std::string pointer;
    for (size_t i = 1; i + 1 < frames_.size(); ++i) {
      pointer += '/';
      if (!frames_[i].object) {
        pointer += std::to_string(frames_[i].index);
        continue;
      }
      for (char c : frames_[i].key) {
        if (c == '~')
          pointer += "~0";
        else if (c == '/')
          pointer += "~1";
        else
          pointer += c;
      }
    }
    found_[frames_[0].key].push_back(std::move(pointer));
  }

  std::vector<Frame> frames_;
  std::map<std::string, std::vector<std::string>> found_;
};

// Removes what interrupted saves of the store `name` left in `dir`: regular
// files named as the save names its temp files ("{name}.tmp-" and six
// characters).
void sweep_stale_temp_files(const fs::path& dir, const std::string& name) {
  const std::string prefix = name + ".tmp-";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string file = it->path().filename().string();
    if (file.size() != prefix.size() + 6 || file.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code st_ec;
    if (!it->is_regular_file(st_ec) || it->is_symlink(st_ec)) continue;
    fs::remove(it->path(), st_ec);
  }
}

}  // namespace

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
  if (swept_.insert(name).second) sweep_stale_temp_files(dir_, name);
  Json data = Json::object();
  DuplicateKeyFinder duplicates;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return err("failed to read the store file " + file.string());
    std::string text = ss.str();
    // The parser's own message can quote the file; ours never does.
    Json parsed = Json::parse(text, std::ref(duplicates), false);
    if (parsed.is_discarded()) return err("the store file " + file.string() + " is not valid JSON");
    if (!parsed.is_object()) return err("the store file " + file.string() + " does not hold a JSON object");
    data = std::move(parsed);
  } else if (fs::exists(file)) {
    return err("failed to open the store file " + file.string());
  }
  auto store =
      std::make_shared<Store>(name, file, std::move(data), [this](const std::string& n) { return check_save(n); });
  store->set_duplicate_key_objects(duplicates.take());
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
