#pragma once
// The settings record and its store "config.json".
#include <cstdint>
#include <string>

#include "fw/app.hpp"
#include "fw/json.hpp"
#include "fw/result.hpp"
#include "config/log_target.hpp"

namespace pelno::config {

inline constexpr const char* kStoreName = "config.json";

struct AppConfig {
  std::string mode;
  uint16_t local_port = 0;
  std::string mimo_api_key;
  std::string voice;
  std::string style_tag;
  bool auto_play = true;
  uint8_t volume = 0;
  bool enabled = true;
  std::string pair_code;
  std::string keywords;
  bool keywords_enabled = true;
  uint16_t file_port = 0;
  std::string file_save_dir;
  bool auto_accept_files = true;

  // The default record (empty pair code; the key from MIMO_API_KEY).
  static AppConfig defaults(const fw::Env& env);
  bool operator==(const AppConfig&) const = default;
};

// Reads the record afresh from the store; never fails (see the .cpp).
AppConfig load_config(const fw::AppHandle& app);
fw::Result<void> write_config(const fw::AppHandle& app, const AppConfig& cfg);
fw::Json app_config_to_json(const AppConfig& cfg);
// Reads a whole record in its object or array form, strictly (the reader's
// messages on failure).
fw::Result<AppConfig> app_config_from_json(const fw::Json& v);
// A uniform six-digit code, "{:06}".
std::string draw_pair_code(fw::Random& random);

}  // namespace pelno::config
