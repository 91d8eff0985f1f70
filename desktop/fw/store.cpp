#include "fw/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "fw/fd.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"

namespace fw {

namespace fs = std::filesystem;

Store::Store(std::string name, fs::path file, Json data, StoreWrite write)
    : name_(std::move(name)), file_(std::move(file)), data_(std::move(data)), write_(std::move(write)) {
  if (!data_.is_object()) data_ = Json::object();
  on_disk_ = data_;
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::visit(const std::function<void(const Json& data)>& read) const {
  std::lock_guard lk(mu_);
  read(data_);
}

namespace {

bool drop_kept(KeptMembers& kept, const std::string& key) {
  return std::erase_if(kept, [&](const auto& m) { return m.first == key; }) > 0;
}

}  // namespace

void Store::set(const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  data_[key] = std::move(value);
  duplicates_.erase(key);
  drop_kept(kept_, key);
}

bool Store::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  duplicates_.erase(key);
  const bool kept = drop_kept(kept_, key);
  return data_.erase(key) > 0 || kept;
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
  Json written;
  KeptMembers kept;
  {
    std::lock_guard lk(mu_);
    written = data_;
    kept = kept_;
  }
  Result<void> r = write_(file_, render(written, kept));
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
  Json next;
  KeptMembers kept;
  {
    std::lock_guard lk(mu_);
    next = data_;
    kept = kept_;
  }
  // A member set aside that this commit replaces is not written back.
  for (const auto& [key, value] : changes) {
    next[key] = value;
    drop_kept(kept, key);
  }
  Result<void> r = write_(file_, render(next, kept));
  if (!r) return r;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, value] : changes) {
      data_[key] = value;
      duplicates_.erase(key);
      drop_kept(kept_, key);
    }
  }
  on_disk_ = std::move(next);
  return r;
}

void Store::set_kept_members(KeptMembers kept) {
  std::lock_guard lk(mu_);
  kept_ = std::move(kept);
}

std::vector<std::string> Store::kept_keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [key, text] : kept_) out.push_back(key);
  return out;
}

namespace {

// Whether `v` holds containers more than `levels` deep (a scalar holds
// none, `[1]` one level, `[[]]` two). Stops at that depth, so it never
// recurses deeper than `levels`.
bool nests_deeper_than(const Json& v, size_t levels) {
  if (!v.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& child : v)
    if (nests_deeper_than(child, levels - 1)) return true;
  return false;
}

// A top-level value as the file gives it: indented two spaces per level
// below its key, or on one line when it nests so deep that the indentation
// would outweigh the data (a value of 500 levels would take a quarter of a
// megabyte of spaces).
std::string render_value(const Json& v) {
  if (nests_deeper_than(v, kStoreIndentedDepth)) return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string text = v.dump(2, ' ', false, Json::error_handler_t::replace);
  // Every line break of the dump is its own (strings escape theirs): each
  // line after the first moves in by the key's indentation.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

std::string Store::render(const Json& data, const KeptMembers& kept) {
  // One member a line, two spaces in; the kept members after the store's
  // own, their text exactly as the file gave it.
  std::string text = "{";
  bool first = true;
  const auto member = [&](const std::string& key, const std::string& value) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    text += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ": ";
    text += value;
  };
  for (auto it = data.begin(); it != data.end(); ++it) member(it.key(), render_value(it.value()));
  for (const auto& [key, value] : kept) member(key, value);
  text += first ? "}" : "\n}";
  return text;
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

namespace {

// Builds a store file's value event by event, without recursion, and notes
// on the way the objects that give a key twice (JSON keeps the last value;
// readers that must refuse such objects ask the store for them by the
// top-level key they lie under) and the top-level keys whose value nests
// deeper than the limit: the parser only walks those, nothing of them is
// built.
class StoreFileBuilder {
 public:
  explicit StoreFileBuilder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return value(Json(std::move(v))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skipping_ > 0) return true;
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) f.duplicate = true;
    if (frames_.size() == 1) too_deep_.erase(k);  // a later value of a top key replaces the earlier
    f.key = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

  Json& root() { return root_; }
  std::map<std::string, std::vector<std::string>> take_duplicates() { return std::move(found_); }
  const std::set<std::string>& too_deep() const { return too_deep_; }

 private:
  struct Frame {
    Json* container = nullptr;
    size_t index = 0;  // arrays: the element being read
    std::string key;   // objects: the key being read
    std::set<std::string> keys;
    bool duplicate = false;
  };

  Json* place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.container->is_array()) {
      f.container->push_back(std::move(v));
      f.index++;
      return &f.container->back();
    }
    Json& slot = (*f.container)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool value(Json v) {
    if (skipping_ == 0) place(std::move(v));
    return true;
  }

  bool open(Json empty) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (frames_.size() >= max_depth_) {
      skipping_ = 1;
      if (!frames_.empty() && frames_[0].container->is_object()) too_deep_.insert(frames_[0].key);
      return true;
    }
    Json* c = place(std::move(empty));
    frames_.push_back(Frame{c});
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (frames_.back().duplicate && frames_.size() >= 2) record();
    frames_.pop_back();
    return true;
  }

  // The pointer of the innermost container, from inside the value of the
  // root's current key (frames_[0] is the store's own object).
  void record() {
    std::string pointer;
    for (size_t i = 1; i + 1 < frames_.size(); ++i) {
      pointer += '/';
      if (frames_[i].container->is_array()) {
        pointer += std::to_string(frames_[i].index - 1);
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

  size_t max_depth_;
  Json root_;
  std::vector<Frame> frames_;
  size_t skipping_ = 0;  // depth inside a value too deep to build
  std::set<std::string> too_deep_;
  std::map<std::string, std::vector<std::string>> found_;
};

void skip_space(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Moves `i` from an opening quote to just past its closing one.
void skip_string(std::string_view t, size_t& i) {
  for (++i; i < t.size() && t[i] != '"'; ++i)
    if (t[i] == '\\') ++i;
  ++i;
}

// The members of the top object of a text that holds one valid JSON
// object: each key (decoded) with its value's text, in file order.
std::vector<std::pair<std::string, std::string>> top_level_members(std::string_view t) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  skip_space(t, i);
  ++i;  // '{'
  for (;;) {
    skip_space(t, i);
    if (i >= t.size() || t[i] != '"') return out;  // '}': the end
    const size_t key_start = i;
    skip_string(t, i);
    std::string key = Json::parse(t.substr(key_start, i - key_start)).get<std::string>();
    skip_space(t, i);
    ++i;  // ':'
    skip_space(t, i);
    const size_t value_start = i;
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++i;
    }
    size_t value_end = i;
    while (value_end > value_start && std::string_view(" \t\n\r").find(t[value_end - 1]) != std::string_view::npos)
      --value_end;
    out.emplace_back(std::move(key), std::string(t.substr(value_start, value_end - value_start)));
    if (i < t.size() && t[i] == ',') ++i;
  }
}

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

Result<StoreFileContent> read_store_file(const fs::path& file, size_t max_depth) {
  // Read through the descriptor only: a folder we may not enter, a
  // symbolic-link loop or a plain file on the way is an error to report,
  // never an exception.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    const int e = errno;
    if (e == ENOENT) return StoreFileContent{};
    return err(fmt::format("failed to open the store file {}: {}", file.string(), os_error_text(e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return err(fmt::format("failed to open the store file {}: {}", file.string(), os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("the store file {} is not a file", file.string()));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("failed to read the store file {}: {}", file.string(), os_error_text(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  StoreFileBuilder builder(max_depth);
  // The parser's own message can quote the file; ours never does.
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true, false))
    return err("the store file " + file.string() + " is not valid JSON");
  if (!builder.root().is_object()) return err("the store file " + file.string() + " does not hold a JSON object");
  StoreFileContent out;
  out.data = std::move(builder.root());
  out.duplicates = builder.take_duplicates();
  if (!builder.too_deep().empty()) {
    // The last value of each such key, as the file gives it.
    std::map<std::string, std::string> raw;
    for (auto& [key, text_of] : top_level_members(text))
      if (builder.too_deep().contains(key)) raw[key] = std::move(text_of);
    for (const auto& key : builder.too_deep()) {
      out.data.erase(key);
      out.duplicates.erase(key);
      log::warn(kLogTarget, "存储文件 {} 中键 {} 的值嵌套超过 {} 层，未读入；保存时原样保留", file.string(),
                log_safe(key), max_depth);
      out.kept.emplace_back(key, std::move(raw[key]));
    }
  }
  return out;
}

namespace {

std::string folder_error(const char* what, const std::error_code& ec) {
  return std::string(what) + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

Result<void> write_store_file(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(folder_error("failed to create the store folder", ec));
  // A temp name of its own for every save (created 0600, never an existing
  // file), so two handles on one file never write into the same temp file.
  std::string tmp = file.string() + ".tmp-XXXXXX";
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
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  return {};
}

StoreRegistry::StoreRegistry(fs::path dir, StoreWrite write) : dir_(std::move(dir)), write_(std::move(write)) {}

Result<std::shared_ptr<Store>> StoreRegistry::open(const std::string& name) {
  std::lock_guard lk(mu_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return err("invalid store name");
  fs::path file = dir_ / name;
  if (swept_.insert(name).second) sweep_stale_temp_files(dir_, name);
  PELNO_TRY(content, read_store_file(file));
  auto store = std::make_shared<Store>(name, file, std::move(content->data), write_);
  store->set_duplicate_key_objects(std::move(content->duplicates));
  store->set_kept_members(std::move(content->kept));
  stores_[name] = store;
  return store;
}

}  // namespace fw
