#pragma once
// The program's view of the outside world that tests replace: clocks, the
// random source, the environment and the well-known folders.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fw {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t unix_millis() const = 0;
  int64_t unix_seconds() const { return unix_millis() / 1000; }
  // A monotonic instant, for time-outs and windows of time.
  virtual MonoTime mono_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t unix_millis() const override;
  MonoTime mono_now() const override;
};

// The system clock plus an offset that tests move forward: time goes on
// as usual (so real waits still work) and advance() jumps ahead at once,
// both for the wall clock and the monotonic one.
class ManualClock final : public Clock {
 public:
  int64_t unix_millis() const override;
  MonoTime mono_now() const override;
  void advance(std::chrono::milliseconds d);

 private:
  std::atomic<int64_t> offset_ms_{0};
};

class Random {
 public:
  virtual ~Random() = default;
  virtual uint32_t next_u32() = 0;
};

// Cryptographically secure words from the operating system (getrandom).
class SystemRandom final : public Random {
 public:
  uint32_t next_u32() override;
};

// Hands out the given words in order, then falls back to the system source.
class SequenceRandom final : public Random {
 public:
  explicit SequenceRandom(std::vector<uint32_t> words = {});
  void push(std::vector<uint32_t> words);
  uint32_t next_u32() override;

 private:
  std::mutex mu_;
  std::deque<uint32_t> words_;
  SystemRandom fallback_;
};

class Env {
 public:
  virtual ~Env() = default;
  // The raw bytes of the variable, or nothing when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

class SystemEnv final : public Env {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

class MapEnv final : public Env {
 public:
  explicit MapEnv(std::map<std::string, std::string> vars = {});
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, std::string value);
  void unset(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;
};

struct Paths {
  std::filesystem::path temp_dir;       // per-user temp folder
  std::filesystem::path downloads_dir;  // the user's Downloads folder
  std::filesystem::path app_data_dir;   // where the stores live

  // The folders of the running user: temp is "$TMPDIR or /tmp" joined with
  // "pelno-<uid>" (created 0700 and checked to be ours); Downloads from the
  // XDG user dirs, else ~/Downloads; app data $XDG_DATA_HOME/<identifier>,
  // else ~/.local/share/<identifier>.
  static Paths from_system(const std::string& identifier);
  // Everything below one root folder (tests).
  static Paths under(const std::filesystem::path& root);
};

}  // namespace fw
