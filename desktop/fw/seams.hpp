#pragma once
// The program's view of the outside world that tests replace: clocks, the
// random source, the environment and the well-known folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
