#pragma once
// Log lines caused by peers that have not shown the pairing code (search
// requests, refused or unchecked codes, malformed requests and datagrams,
// reclaimed connections). Anyone on the LAN can cause them at will, so
// each kind may write only so many lines a second; the count of the lines
// left out is logged once the burst is over.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "fw/app.hpp"
#include "fw/log.hpp"
#include "lan/log_target.hpp"

namespace pelno::lan {

enum class PeerLine {
  Search,             // search requests and their answers
  RefusedCode,        // wrong pairing codes
  Locked,             // addresses locked out
  Unchecked,          // codes not compared while the guessing budget is spent
  MalformedRequest,   // requests that cannot be read
  MalformedDatagram,  // datagrams that cannot be handled
  Reclaimed,          // connections closed to make room for new ones
  Count
};

// How many lines of one kind a window may hold (kept per application in
// app.state<PeerLogSettings>(); tests change it).
struct PeerLogSettings {
  unsigned lines_per_window = 10;
  std::chrono::milliseconds window{1000};
};

// The lines of one kind: at most `per_window` lines in each window; the
// lines left out are counted until a whole window has passed without one.
class LineBudget {
 public:
  // Whether a line may be written at `now` (a line that may not is counted).
  bool admit(fw::Clock::MonoTime now, const PeerLogSettings& s);
  // The count of a burst that is over (0 when there is none), given once.
  uint64_t take_ended_burst(fw::Clock::MonoTime now, const PeerLogSettings& s);
  // Whether lines left out are counted whose count has not been given.
  bool holds_dropped() const { return dropped_ != 0; }

 private:
  fw::Clock::MonoTime window_start_{};
  unsigned in_window_ = 0;
  bool any_ = false;
  uint64_t dropped_ = 0;
  fw::Clock::MonoTime last_drop_{};
};

// Whether a line of `kind` may be written now; first logs the counts of
// the bursts that are over.
bool admit_peer_line(const fw::AppHandle& app, PeerLine kind);
// Logs the counts of the bursts that are over (the service loops call it
// as they go round, so a count comes even when the flood just stops).
// True while a burst still holds lines left out: its count is yet to come,
// so the caller should look again after a while; false when nothing waits,
// so the caller may sleep until its next event.
bool flush_peer_lines(const fw::AppHandle& app);

template <class... Args>
void peer_log(const fw::AppHandle& app, PeerLine kind, fw::log::Level level, fmt::format_string<Args...> f,
              Args&&... args) {
  if (!admit_peer_line(app, kind)) return;
  fw::log::write(level, kLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace pelno::lan
