#pragma once
// Self-update on Linux: the manifest is fetched over HTTPS, its version
// compared with ours as a semantic version, the package (the program's
// executable itself) downloaded beside the running executable, its minisign
// signature checked against the configured public key, and only then
// renamed over the executable. A package that does not verify is deleted and
// nothing else changes. Restarting afterwards is the process plugin's job.
//
// Manifest: {"version", "notes", "pub_date",
//            "platforms": {"linux-x86_64": {"url", "signature"}}}
// where "signature" is the Base64 text of the minisign signature file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fw/json.hpp"
#include "fw/result.hpp"
#include "fw/updater/https_fetch.hpp"
#include "fw/updater/minisign.hpp"

namespace fw::updater {

constexpr uint64_t kMaxManifestBytes = 1ull << 20;   // 1 MiB
constexpr uint64_t kMaxPackageBytes = 512ull << 20;  // 512 MiB

// This build's platform key of the manifest, e.g. "linux-x86_64".
std::string platform_target();

// The running program's executable as a path. Read it once at start: after
// an update is installed, /proc/self/exe names the replaced file, so a
// restart must start this path, not /proc/self/exe.
Result<std::filesystem::path> running_executable();

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string current_version;         // the running program's version
  std::filesystem::path executable;    // the file an update replaces
  std::string target = platform_target();
  FetchOptions fetch;
  // A server that sends a byte now and then must not keep a check or a
  // download going for days: the manifest has a deadline as a whole, the
  // package a lowest speed (bytes a second over `fetch.stall_timeout`).
  std::chrono::milliseconds manifest_deadline{30'000};
  uint64_t package_low_speed_bytes = 1024;
  uint64_t max_manifest_bytes = kMaxManifestBytes;
  uint64_t max_package_bytes = kMaxPackageBytes;

  // From the plugin configuration's "updater" object ("endpoints",
  // "pubkey"; the Windows install mode means nothing here).
  static Result<UpdaterSettings> from_config(const Json& updater_config, std::string current_version,
                                             std::filesystem::path executable);
};

// A newer version the manifest offers.
struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // the manifest's "pub_date"
  std::optional<std::string> body;  // the manifest's "notes"
  std::string url;
  std::string signature;  // the minisign signature file's text
};

// Reports of a download, in order: Started, Progress for every piece,
// Finished.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind = Kind::Started;
  std::optional<uint64_t> content_length;  // Started
  uint64_t chunk_length = 0;               // Progress
};
using DownloadProgress = std::function<void(const DownloadEvent&)>;

// A downloaded package whose signature verified: a temporary file beside the
// executable, deleted when this goes away unless it was installed.
class DownloadedPackage {
 public:
  DownloadedPackage(std::filesystem::path temp, std::filesystem::path target, Signature signature, uint64_t size);
  ~DownloadedPackage();
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;

  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }
  const Signature& signature() const { return signature_; }
  uint64_t size() const { return size_; }
  void mark_installed() { installed_ = true; }

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
  Signature signature_;
  uint64_t size_;
  bool installed_ = false;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  const UpdaterSettings& settings() const { return settings_; }

  // Asks the manifest addresses in order (the first that answers wins) and
  // answers the update when its version is newer than ours, else nothing.
  Result<std::optional<UpdateInfo>> check() const;

  // Downloads the package beside the executable and verifies it. Any
  // failure leaves no file behind.
  Result<std::unique_ptr<DownloadedPackage>> download(const UpdateInfo& update, const DownloadProgress& progress) const;

  // Checks the downloaded file once more and renames it over the executable.
  Result<void> install(DownloadedPackage& package) const;

 private:
  Result<std::optional<UpdateInfo>> check_one(const std::string& endpoint) const;

  UpdaterSettings settings_;
};

}  // namespace fw::updater
