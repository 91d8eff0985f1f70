#pragma once
// HTTPS-only downloads with a size bound, for the updater. Certificates and
// host names are always verified; plain HTTP is refused, also as the target
// of a redirect.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "fw/result.hpp"

namespace fw::updater {

struct FetchOptions {
  // A CA bundle trusted instead of the system's (tests, private servers).
  std::string ca_file;
  std::string user_agent = "pelno-updater";
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves fewer than `low_speed_bytes` a second, on
  // average over this long, is abandoned.
  std::chrono::milliseconds stall_timeout{60'000};
  uint64_t low_speed_bytes = 1;
  // The whole transfer's deadline; zero for none.
  std::chrono::milliseconds total_timeout{0};
};

// Refuses anything but an absolute https:// address.
Result<void> require_https(const std::string& url);

// Receives the announced length (when the server gave one) once, before the
// first byte; then every piece of the body. An error stops the transfer.
struct FetchSink {
  std::function<Result<void>(std::optional<uint64_t> content_length)> on_start;
  std::function<Result<void>(std::span<const uint8_t> chunk)> on_chunk;
};

// GETs `url`. A body longer than `max_bytes` is refused: by its announced
// length before anything arrives, else as soon as the count passes it.
// `what` names the download in error texts ("update manifest").
Result<void> fetch(const std::string& url, uint64_t max_bytes, const FetchOptions& options, const std::string& what,
                   const FetchSink& sink);

// A small body in memory.
Result<std::string> fetch_text(const std::string& url, uint64_t max_bytes, const FetchOptions& options,
                               const std::string& what);

}  // namespace fw::updater
