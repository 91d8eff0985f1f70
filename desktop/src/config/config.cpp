#include "config/config.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "config/seal.hpp"
#include "fw/commands.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"

namespace pelno::config {

namespace {

constexpr const char* kDefaultKeywords =
    "评论,回复,消息,私信,点赞,收藏,关注,comment,reply,message,like,favorite,follow";

std::string env_api_key(const fw::Env& env) {
  auto v = env.get("MIMO_API_KEY");
  if (!v || !fw::is_valid_utf8(*v)) return "";
  return *v;
}

// A stored value of the field's JSON type; none when absent or of another.
template <class T>
std::optional<T> stored_as(const fw::Json* v) {
  if (!v) return std::nullopt;
  auto r = fw::read_json<T>(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <class T>
std::optional<T> stored_as(const std::optional<fw::Json>& v) {
  return stored_as<T>(v ? &*v : nullptr);
}

// The fields in declaration order: the key order of the object form, the
// element order of the array form.
constexpr std::array<const char*, 14> kFieldNames = {
    "mode",          "local_port",        "mimo_api_key", "voice",    "style_tag",        "auto_play",
    "volume",        "enabled",           "pair_code",    "keywords", "keywords_enabled", "file_port",
    "file_save_dir", "auto_accept_files",
};

template <class T>
fw::Result<void> put(T& slot, const fw::Json& v) {
  PELNO_TRY(r, fw::read_json<T>(v));
  slot = std::move(*r);
  return {};
}

// Reads field number `i` (declaration order) strictly from `v`.
fw::Result<void> read_field(AppConfig& c, size_t i, const fw::Json& v) {
  switch (i) {
    case 0: return put(c.mode, v);
    case 1: return put(c.local_port, v);
    case 2: return put(c.mimo_api_key, v);
    case 3: return put(c.voice, v);
    case 4: return put(c.style_tag, v);
    case 5: return put(c.auto_play, v);
    case 6: return put(c.volume, v);
    case 7: return put(c.enabled, v);
    case 8: return put(c.pair_code, v);
    case 9: return put(c.keywords, v);
    case 10: return put(c.keywords_enabled, v);
    case 11: return put(c.file_port, v);
    case 12: return put(c.file_save_dir, v);
    default: return put(c.auto_accept_files, v);
  }
}

}  // namespace

AppConfig AppConfig::defaults(const fw::Env& env) {
  AppConfig c;
  c.mode = "local";
  c.local_port = 18765;
  c.mimo_api_key = env_api_key(env);
  c.voice = "冰糖";
  c.style_tag = "";
  c.auto_play = true;
  c.volume = 100;
  c.enabled = true;
  c.pair_code = "";
  c.keywords = kDefaultKeywords;
  c.keywords_enabled = true;
  c.file_port = 18765;
  c.file_save_dir = "";
  c.auto_accept_files = true;
  return c;
}

std::string draw_pair_code(fw::Random& random) {
  // Multiply-and-reject: unbiased below 1000000.
  for (;;) {
    uint64_t product = static_cast<uint64_t>(random.next_u32()) * 1000000ULL;
    if (static_cast<uint32_t>(product) > 4095999999U) continue;
    return fmt::format("{:06}", product >> 32);
  }
}

AppConfig load_config(const fw::AppHandle& app) {
  AppConfig c = AppConfig::defaults(app.env());
  auto opened = app.store(kStoreName);
  if (!opened) {
    fw::log::warn(kLogTarget, "打开配置存储失败，使用默认配置: {}", opened.error());
    return c;
  }
  // Every value is read at one moment, under the store's lock; the stored
  // service key is unsealed after it.
  std::optional<std::string> stored_key;
  (*opened)->visit([&](const fw::Json& data) {
    auto value = [&](const char* key) -> const fw::Json* {
      auto it = data.find(key);
      return it == data.end() ? nullptr : &*it;
    };
    if (auto s = stored_as<std::string>(value("mode")); s && !s->empty()) c.mode = std::move(*s);
    if (auto n = stored_as<uint64_t>(value("local_port"))) c.local_port = static_cast<uint16_t>(*n);
    if (auto s = stored_as<std::string>(value("mimo_api_key")); s && !s->empty()) stored_key = std::move(*s);
    if (auto s = stored_as<std::string>(value("voice"))) c.voice = std::move(*s);
    if (auto s = stored_as<std::string>(value("style_tag"))) c.style_tag = std::move(*s);
    if (auto b = stored_as<bool>(value("auto_play"))) c.auto_play = *b;
    if (auto n = stored_as<uint64_t>(value("volume"))) c.volume = static_cast<uint8_t>(*n);
    if (auto b = stored_as<bool>(value("enabled"))) c.enabled = *b;
    if (auto s = stored_as<std::string>(value("pair_code"))) c.pair_code = std::move(*s);
    if (auto s = stored_as<std::string>(value("keywords"))) c.keywords = std::move(*s);
    if (auto b = stored_as<bool>(value("keywords_enabled"))) c.keywords_enabled = *b;
    if (auto n = stored_as<uint64_t>(value("file_port"))) c.file_port = static_cast<uint16_t>(*n);
    if (auto s = stored_as<std::string>(value("file_save_dir"))) c.file_save_dir = std::move(*s);
    if (auto b = stored_as<bool>(value("auto_accept_files"))) c.auto_accept_files = *b;
  });
  if (stored_key) {
    auto plain = unseal_secret(app, *stored_key);
    if (plain && !plain->empty()) c.mimo_api_key = std::move(*plain);
  }

  if (fw::trim(c.pair_code).empty()) {
    c.pair_code = draw_pair_code(app.random());
    (void)write_config(app, c);  // a failed write-back is ignored
  }
  return c;
}

namespace {

// The stored text of a service key that cannot be unsealed now (the key
// ring away for this run): kept, not overwritten by a write that leaves
// the key as the load gave it. Said once per stored text.
struct KeptKeyNote {
  std::mutex mu;
  std::string said_for;
};

std::optional<std::string> unreadable_stored_key(const fw::AppHandle& app, const fw::Store& store) {
  auto stored = stored_as<std::string>(store.get("mimo_api_key"));
  if (!stored || !is_sealed(*stored)) return std::nullopt;
  if (unseal_secret(app, *stored)) return std::nullopt;
  return stored;
}

}  // namespace

fw::Result<void> write_config(const fw::AppHandle& app, const AppConfig& cfg) {
  auto opened = app.store(kStoreName);
  if (!opened) return fw::err(fmt::format("打开配置存储失败: {}", opened.error()));
  auto& store = **opened;
  std::string key_text;
  // What a load gives for a stored key that will not open: the default.
  // A record that still carries it did not change the key.
  auto kept = unreadable_stored_key(app, store);
  if (kept && cfg.mimo_api_key == env_api_key(app.env())) {
    key_text = *kept;
    auto& note = app.state<KeptKeyNote>();
    std::lock_guard lk(note.mu);
    if (note.said_for != *kept) {
      note.said_for = *kept;
      fw::log::warn(kLogTarget, "已保存的服务密钥暂时无法解密，保留原密文，直到可以解密或重新设置");
    }
  } else {
    // The service key never reaches the file in clear: when it cannot be
    // sealed nothing is written.
    auto sealed = seal_secret(app, cfg.mimo_api_key);
    if (!sealed) return fw::err(fmt::format("保存配置失败: {}", sealed.error()));
    key_text = std::move(*sealed);
  }
  fw::Json j = app_config_to_json(cfg);
  j["mimo_api_key"] = std::move(key_text);
  std::vector<std::pair<std::string, fw::Json>> changes;
  for (auto& [k, v] : j.items()) changes.emplace_back(k, v);
  // All or nothing: a save that fails leaves the record in memory as the
  // file has it, so a refused code never takes effect.
  if (auto saved = store.commit(changes); !saved) return fw::err(fmt::format("保存配置失败: {}", saved.error()));
  return {};
}

fw::Result<AppConfig> app_config_from_json(const fw::Json& v) {
  AppConfig c;
  if (v.is_object()) {
    // Values are checked in the order the object gives them; a missing key
    // is looked for only after every given one has been read.
    std::array<bool, kFieldNames.size()> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      size_t i = 0;
      while (i < kFieldNames.size() && it.key() != kFieldNames[i]) ++i;
      if (i == kFieldNames.size()) continue;  // not a field: ignored
      if (seen[i]) return fw::err(fmt::format("duplicate field `{}`", kFieldNames[i]));
      seen[i] = true;
      PELNO_TRY(r, read_field(c, i, it.value()));
    }
    for (size_t i = 0; i < kFieldNames.size(); ++i)
      if (!seen[i]) return fw::err(fw::missing_field(kFieldNames[i]));
    return c;
  }
  if (v.is_array()) {
    const size_t n = v.size();
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      if (i == n) return fw::err(fmt::format("invalid length {}, expected struct AppConfig with 14 elements", n));
      PELNO_TRY(r, read_field(c, i, v[i]));
    }
    if (n > kFieldNames.size()) return fw::err(fmt::format("invalid length {}, expected fewer elements in array", n));
    return c;
  }
  return fw::err(fw::invalid_type(v, "struct AppConfig"));
}

fw::Json app_config_to_json(const AppConfig& c) {
  fw::Json j = fw::Json::object();
  j["mode"] = c.mode;
  j["local_port"] = c.local_port;
  j["mimo_api_key"] = c.mimo_api_key;
  j["voice"] = c.voice;
  j["style_tag"] = c.style_tag;
  j["auto_play"] = c.auto_play;
  j["volume"] = c.volume;
  j["enabled"] = c.enabled;
  j["pair_code"] = c.pair_code;
  j["keywords"] = c.keywords;
  j["keywords_enabled"] = c.keywords_enabled;
  j["file_port"] = c.file_port;
  j["file_save_dir"] = c.file_save_dir;
  j["auto_accept_files"] = c.auto_accept_files;
  return j;
}

}  // namespace pelno::config
