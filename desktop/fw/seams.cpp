#include "fw/seams.hpp"

#include "fw/text.hpp"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fw {

namespace fs = std::filesystem;

int64_t SystemClock::unix_millis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Clock::MonoTime SystemClock::mono_now() const { return std::chrono::steady_clock::now(); }

uint32_t SystemRandom::next_u32() {
  uint32_t v = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

std::optional<std::string> SystemEnv::get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// Folder locations are platform facts, read here once at start-up; the
// program's own settings never come from the environment.
std::string sys_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
  std::string h = sys_env("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// The per-user temp folder: created 0700 and checked to be ours, so no
// other user can plant files or links in it.
fs::path user_temp_dir() {
  std::string base = sys_env("TMPDIR");
  if (base.empty()) base = "/tmp";
  fs::path dir = fs::path(base) / ("pelno-" + std::to_string(getuid()));
  struct stat st {};
  // A folder whose name is not valid UTF-8 is not used either: the paths of
  // the files staged in it are handed to the pages as text.
  if (is_valid_utf8(base) && (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && lstat(dir.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
    if ((st.st_mode & 0077) != 0) chmod(dir.c_str(), 0700);
    return dir;
  }
  // Someone else owns that name, or it cannot be made (or named): fall
  // back to a folder in our home.
  fs::path alt = home_dir() / ".cache" / "pelno-tmp";
  std::error_code ec;
  fs::create_directories(alt, ec);
  chmod(alt.c_str(), 0700);
  return alt;
}

// XDG_DOWNLOAD_DIR from ~/.config/user-dirs.dirs, else ~/Downloads.
fs::path xdg_downloads_dir() {
  fs::path home = home_dir();
  std::string cfg = sys_env("XDG_CONFIG_HOME");
  fs::path file = (cfg.empty() ? home / ".config" : fs::path(cfg)) / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    auto pos = line.find(key);
    if (pos == std::string::npos || line.find_first_not_of(" \t") != pos) continue;
    std::string v = line.substr(pos + key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home.string() + v.substr(5);
    if (!v.empty() && v[0] == '/' && fs::path(v) != home) return v;
  }
  return home / "Downloads";
}

}  // namespace

Paths Paths::from_system(const std::string& identifier) {
  Paths p;
  p.temp_dir = user_temp_dir();
  p.downloads_dir = xdg_downloads_dir();
  std::string data = sys_env("XDG_DATA_HOME");
  p.app_data_dir = (data.empty() ? home_dir() / ".local" / "share" : fs::path(data)) / identifier;
  return p;
}

Paths Paths::under(const fs::path& root) {
  Paths p;
  p.temp_dir = root / "tmp";
  p.downloads_dir = root / "Downloads";
  p.app_data_dir = root / "data";
  std::error_code ec;
  fs::create_directories(p.temp_dir, ec);
  fs::create_directories(p.app_data_dir, ec);
  return p;
}

}  // namespace fw
