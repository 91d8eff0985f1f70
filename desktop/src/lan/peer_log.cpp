// The per-kind budgets of lines caused by peers without the code.
#include "lan/peer_log.hpp"

#include <vector>

namespace pelno::lan {

namespace {

// Each kind of line has its own LineBudget, which admits a line while its window has room and
// otherwise counts it as dropped. Both admit_peer_line and flush_peer_lines collect the finished
// bursts of every kind under one mutex and log them after unlocking. These names are indexed by
// PeerLine, so their order must follow the enum.
constexpr std::array<const char*, static_cast<size_t>(PeerLine::Count)> kKindNames = {
    "搜索请求", "配对码错误", "地址锁定", "暂停校验配对码", "无法解析的请求", "无法处理的数据报", "回收连接",
};

struct PeerLines {
  std::mutex mu;
  std::array<LineBudget, static_cast<size_t>(PeerLine::Count)> kinds;
};

// Takes the counts of the ended bursts under the lock; they are logged
// after it is released.
std::vector<std::pair<size_t, uint64_t>> take_ended(PeerLines& lines, fw::Clock::MonoTime now,
                                                    const PeerLogSettings& s) {
  std::vector<std::pair<size_t, uint64_t>> out;
  for (size_t k = 0; k < lines.kinds.size(); ++k)
    if (uint64_t n = lines.kinds[k].take_ended_burst(now, s)) out.emplace_back(k, n);
  return out;
}

// Writes straight to the log rather than through peer_log, so the counts use up no budget and
// cannot be dropped themselves.
void log_ended(const std::vector<std::pair<size_t, uint64_t>>& ended) {
  for (const auto& [kind, n] : ended) fw::log::warn(kLogTarget, "已略去 {} 条同类日志（{}）", n, kKindNames[kind]);
}

}  // namespace

bool LineBudget::admit(fw::Clock::MonoTime now, const PeerLogSettings& s) {
  // A window opens with a line, not on a fixed grid, and a clock that went back opens a new one.
  // With 10 lines per 1000 ms, twelve lines at 0 ms give ten admitted and two counted; a line at
  // 1000 ms starts afresh.
  if (!any_ || now < window_start_ || now - window_start_ >= s.window) {
    window_start_ = now;
    in_window_ = 0;
    any_ = true;
  }
  if (in_window_ < s.lines_per_window) {
    ++in_window_;
    return true;
  }
  ++dropped_;
  last_drop_ = now;
  return false;
}

uint64_t LineBudget::take_ended_burst(fw::Clock::MonoTime now, const PeerLogSettings& s) {
  // Quiet is measured from the last dropped line, not from the window: drops at 900 and 1500 ms
  // are reported together, from 2500 ms on.
  if (dropped_ == 0 || now < last_drop_ || now - last_drop_ < s.window) return 0;
  uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

bool admit_peer_line(const fw::AppHandle& app, PeerLine kind) {
  const auto settings = app.state<PeerLogSettings>();
  const auto now = app.clock().mono_now();
  auto& lines = app.state<PeerLines>();
  std::vector<std::pair<size_t, uint64_t>> ended;
  bool admitted;
  {
    std::lock_guard lk(lines.mu);
    // Taken before admit, which could drop the new line and so move the last drop to now, holding
    // back a burst that was already over.
    ended = take_ended(lines, now, settings);
    admitted = lines.kinds[static_cast<size_t>(kind)].admit(now, settings);
  }
  log_ended(ended);
  return admitted;
}

bool flush_peer_lines(const fw::AppHandle& app) {
  const auto settings = app.state<PeerLogSettings>();
  const auto now = app.clock().mono_now();
  auto& lines = app.state<PeerLines>();
  std::vector<std::pair<size_t, uint64_t>> ended;
  bool pending = false;
  {
    std::lock_guard lk(lines.mu);
    ended = take_ended(lines, now, settings);
    for (const auto& k : lines.kinds) pending = pending || k.holds_dropped();
  }
  log_ended(ended);
  return pending;
}

}  // namespace pelno::lan
