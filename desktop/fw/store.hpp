#pragma once
// Key-value JSON stores, one file each in the app data folder, shared by
// the whole process through one registry. A store is loaded once and kept
// in memory; set changes memory only, save writes the file.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fw/json.hpp"
#include "fw/result.hpp"

namespace fw {

// The deepest nesting a store file may hold, its top object counted as the
// first level. A top-level key whose value nests deeper is not read: the
// store goes on without it (a reader finds the key absent), and every save
// writes that value back exactly as the file gave it, so nothing of the
// user's file is lost. Deeper values would take the recursive copies and
// writes of JSON values past the stack.
inline constexpr size_t kStoreMaxDepth = 512;

// A store file indents its values two spaces a level; a top-level value
// that nests deeper than this many levels is written on one line instead.
inline constexpr size_t kStoreIndentedDepth = 16;

// A store file as read: the values of its sound keys, the objects that give
// a key twice (by top-level key, see Store::duplicate_key_objects) and the
// top-level keys set aside as nested too deeply, with their value's text.
using KeptMembers = std::vector<std::pair<std::string, std::string>>;
struct StoreFileContent {
  Json data = Json::object();
  std::map<std::string, std::vector<std::string>> duplicates;
  KeptMembers kept;
};

// Reads the store file `file`: a missing file is an empty store. A file
// that cannot be read (no permission, a symbolic-link loop, a folder, a
// path through a plain file) or that is not a JSON object is an error,
// which never quotes the file's content. Each key set aside for its depth
// is logged as a warning.
Result<StoreFileContent> read_store_file(const std::filesystem::path& file, size_t max_depth = kStoreMaxDepth);

// Writes the store file `file` whole: a temp file in the same folder, then
// a rename over the old one, mode 0600. Never leaves a torn file.
Result<void> write_store_file(const std::filesystem::path& file, const std::string& text);

// How a store's whole file is written: write_store_file, unless a caller
// puts something between the stores and the disk.
using StoreWrite = std::function<Result<void>(const std::filesystem::path&, const std::string&)>;

class Store {
 public:
  // `write` writes the store's whole file (write_store_file by default).
  Store(std::string name, std::filesystem::path file, Json data, StoreWrite write = write_store_file);

  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }

  std::optional<Json> get(const std::string& key) const;
  // Runs `read` on the whole store as one object, under the store's lock:
  // several values read at one moment and without copies. `read` must not
  // call into the store.
  void visit(const std::function<void(const Json& data)>& read) const;
  void set(const std::string& key, Json value);
  bool remove(const std::string& key);
  std::vector<std::string> keys() const;
  Json snapshot() const;  // the whole store as one object (keys set aside left out)
  // Writes the whole store to its file: a temp file in the same folder,
  // then a rename over the old one, mode 0600. Never leaves a torn file.
  // When it fails, the keys it tried to write go back to what the file
  // holds (a change made since, by another caller, stays for its own
  // save), so memory never holds what the disk refused.
  Result<void> save();
  // Sets the keys and saves, all or nothing: memory takes the new values
  // only once the file holds them, so no reader ever sees a change that
  // then fails to save.
  Result<void> commit(const std::vector<std::pair<std::string, Json>>& changes);

  // JSON pointers, relative to the value of `key`, of the objects in
  // which the loaded file gave a key twice (JSON keeps the last value).
  // Empty once the key has been set or removed.
  std::vector<std::string> duplicate_key_objects(const std::string& key) const;
  // Used by the registry when it loads the file.
  void set_duplicate_key_objects(std::map<std::string, std::vector<std::string>> found);

  // The top-level keys the file nests too deeply, with their value's text
  // as the file gave it: not readable, written back by every save until the
  // key is set or removed.
  void set_kept_members(KeptMembers kept);
  std::vector<std::string> kept_keys() const;

 private:
  // The file's text: `data` with the kept members after its own.
  static std::string render(const Json& data, const KeptMembers& kept);

  std::string name_;
  std::filesystem::path file_;
  mutable std::mutex mu_;
  Json data_;
  Json on_disk_;  // what the file holds, as far as this store knows
  std::map<std::string, std::vector<std::string>> duplicates_;
  KeptMembers kept_;
  std::mutex save_mu_;
  StoreWrite write_;
};

// The process's stores by file name.
class Stores {
 public:
  virtual ~Stores() = default;
  // Opens the store by file name ("config.json"), loading it the first
  // time. A missing file is an empty store; a file that is not a JSON
  // object cannot be opened (the error never quotes its content).
  virtual Result<std::shared_ptr<Store>> open(const std::string& name) = 0;
  // The folder of the store files.
  virtual const std::filesystem::path& dir() const = 0;
};

// The stores in one folder, each loaded once and kept for the life of the
// registry. The first open of a name removes the temp files that
// interrupted saves of that store left behind ("config.json.tmp-XXXXXX").
class StoreRegistry final : public Stores {
 public:
  explicit StoreRegistry(std::filesystem::path dir, StoreWrite write = write_store_file);

  Result<std::shared_ptr<Store>> open(const std::string& name) override;
  const std::filesystem::path& dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
  StoreWrite write_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
  std::set<std::string> swept_;  // names whose stale temp files are gone
};

}  // namespace fw
