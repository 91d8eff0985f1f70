// The test build's start-up hooks: the end-to-end tests may drive the
// window through WebKitWebDriver, point the updater at their own loopback
// HTTPS server (address, signing key, certificate authority), move
// discovery off its fixed UDP port ("0": any free port) so that parallel
// test sessions do not take it from each other, and point the cloud voice
// at a stand-in service.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fw/log.hpp"
#include "fw/updater/updater.hpp"
#include "lan/discovery_settings.hpp"
#include "test_hooks.hpp"
#include "tts/speech.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--automation") return true;
  return false;
}

UpdaterSettingsHook test_updater_settings() {
  std::string endpoint = env_text("PELNO_E2E_UPDATE_ENDPOINT");
  std::string pubkey = env_text("PELNO_E2E_UPDATE_PUBKEY");
  std::string ca_file = env_text("PELNO_E2E_UPDATE_CA_FILE");
  if (endpoint.empty() && pubkey.empty() && ca_file.empty()) return {};
  return [endpoint, pubkey, ca_file](fw::updater::UpdaterSettings& s) {
    if (!endpoint.empty()) s.endpoints = {endpoint};
    if (!pubkey.empty()) s.pubkey = pubkey;
    if (!ca_file.empty()) s.fetch.ca_file = ca_file;
    fw::log::info(kLogTarget, "test build: update settings from the environment");
  };
}

void apply_test_settings(const fw::AppHandle& app) {
  if (std::string url = env_text("PELNO_E2E_MIMO_BASE_URL"); !url.empty()) tts::tts_settings(app).set_base_url(url);
  std::string port = env_text("PELNO_E2E_DISCOVERY_PORT");
  if (port.empty()) return;
  char* end = nullptr;
  unsigned long v = std::strtoul(port.c_str(), &end, 10);
  if (*end == '\0' && v <= 65535) app.state<lan::DiscoverySettings>().port = static_cast<uint16_t>(v);
}

}  // namespace pelno::shell
