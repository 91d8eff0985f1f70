#pragma once
// Sending a file to a paired phone: one streamed multipart POST to the
// phone's own file service, with progress events, cancel and a history item.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/app.hpp"
#include "fw/result.hpp"
#include "lan/peers.hpp"
#include "lan/transfers.hpp"

namespace pelno::lan {

inline constexpr const char* kSendBoundary = "----PelnoFileBoundary";
inline constexpr size_t kSendChunk = 65536;

// Durations of a send (the defaults are the program's; tests shorten them).
struct SendSettings {
  std::chrono::milliseconds progress_period{100};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{300000};
};

// Percent-encoding of a file name: unreserved bytes stay, others "%XX".
std::string encode_file_name(std::string_view name);
// The phone with `ip`, or without one the most recently registered phone
// (greatest `last_seen`, the last of equals); the command's error texts.
fw::Result<MobilePeer> choose_send_target(const std::vector<MobilePeer>& phones, const std::optional<std::string>& ip);

// The name a file is announced under: `display_name` when it is a usable
// file name (not empty, "." or "..", no "/", valid UTF-8), else the last
// part of `file_path`. A dropped file is staged under a safe name of its
// own; the phone and the pages get the name it was dropped with.
std::string send_file_name(const std::string& file_path, const std::optional<std::string>& display_name);

// One send under an id made by the caller, whose flag cancels it.
fw::Result<void> send_file_to_mobile(const fw::AppHandle& app, const std::string& file_path,
                                     const std::optional<std::string>& target_ip, const std::string& id,
                                     const CancelFlag& cancel,
                                     const std::optional<std::string>& display_name = std::nullopt);

// The routine of the command `send_file`: makes the id "out-…", lists it
// among the active transfers while the send runs.
fw::Result<void> send_file(const fw::AppHandle& app, const std::string& file_path,
                           const std::optional<std::string>& target_ip,
                           const std::optional<std::string>& display_name = std::nullopt);

}  // namespace pelno::lan
