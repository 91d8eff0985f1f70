#pragma once
// A loopback HTTPS server for the updater's tests, with a certificate
// authority made at test time (openssl command line) that only the test
// trusts, and minisign keys made with libsodium.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fw/updater/minisign.hpp"
#include "testkit/temp_dir.hpp"

namespace updater_test {

// A test CA and server certificates signed by it, in a temporary folder.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // A server certificate (and its key) for the given subject alternative
  // names, e.g. "DNS:localhost,IP:127.0.0.1".
  std::pair<std::string, std::string> server_cert(const std::string& name, const std::string& alt_names);

 private:
  testkit::TempDir dir_{"pelno-pki"};
};

struct TlsResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Without a Content-Length header the body ends when the connection does.
  bool send_length = true;
  // When set: this many filler bytes follow instead of `body`.
  uint64_t filler_bytes = 0;
  // When set: the body goes out one byte at a time, this far apart.
  std::chrono::milliseconds byte_interval{0};
};

class TlsServer {
 public:
  using Handler = std::function<TlsResponse(const std::string& path)>;
  TlsServer(const std::string& cert_file, const std::string& key_file, Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://<host>:<port><path>"
  std::string url(const std::string& path, const std::string& host = "localhost") const;
  std::vector<std::string> paths_served() const;

 private:
  void serve();
  void handle(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

// A minisign key pair.
class TestKey {
 public:
  TestKey();
  fw::updater::KeyId key_id() const { return id_; }
  void set_key_id(fw::updater::KeyId id) { id_ = id; }
  // The updater setting: Base64 of the public-key file.
  std::string pubkey_setting() const;
  // The signature file's text for `data`.
  std::string signature_file(std::string_view data, bool prehashed, const std::string& trusted_comment) const;

 private:
  fw::updater::KeyId id_{};
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

std::string base64(std::string_view data);

}  // namespace updater_test
