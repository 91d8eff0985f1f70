/*
 * Turns start at log-on on or off by writing or removing one desktop file, and reads that file
 * back to tell the state. No state is cached, so a change made by another program shows at the
 * next is_enabled(). enable() builds the whole text first, writes it to a temporary file beside
 * the target and renames it, so a reader finds the old entry or the new one, never half of one.
 */
#include "fw/platform/xdg_autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace fw::platform {
namespace {

// Reads errno, so call it before another library or system call can change it.
std::string os_error() { return std::strerror(errno); }

// A string value of a desktop file: backslashes and control characters
// written as the format's escapes.
std::string escape_string_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// write() may take only part of the data, so the loop goes on from `done`; a call interrupted by a
// signal is repeated.
Result<void> write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

XdgAutostart::XdgAutostart(std::string identifier, std::string app_name, std::filesystem::path executable,
                           std::filesystem::path config_home)
    : identifier_(std::move(identifier)),
      app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      config_home_(std::move(config_home)) {}

std::filesystem::path XdgAutostart::config_home(const Env& env) {
  if (auto x = env.get("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  std::string home;
  if (auto h = env.get("HOME"); h && !h->empty()) {
    home = *h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings in `pw` point into this buffer, so the home folder is copied into `home` before
    // the block ends.
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) home = found->pw_dir;
  }
  return std::filesystem::path(home) / ".config";
}

// Two layers of escapes, in this order: "/opt/a$b" is first quoted as "/opt/a\$b", then the string
// escape doubles the backslash to "/opt/a\\$b". A reader undoes them in reverse. A "%" becomes
// "%%", and a backslash in the path ends up as four.
Result<std::string> XdgAutostart::exec_value(const std::string& program) {
  if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr))
    return err("the program's path is not UTF-8 and cannot be written into an autostart entry");
  // The whole path is one quoted argument: inside the quotes `"`, `` ` ``,
  // `$` and `\` take a backslash; "%" is a field code unless doubled.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::filesystem::path XdgAutostart::entry_path() const {
  return config_home_ / "autostart" / (identifier_ + ".desktop");
}

Result<std::string> XdgAutostart::entry_text() const {
  PELNO_TRY(exec, exec_value(executable_.string()));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_string_value(app_name_), *exec);
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // exists() leaves `ec` clear for a file that is simply missing, so an error here means the
    // folder could not be looked into.
    if (ec) return err(fmt::format("cannot read {}: {}", path.string(), ec.message()));
    return false;
  }
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  bool loaded = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &error);
  if (!loaded) {
    // A file the session cannot read as an entry starts nothing.
    bool unreadable = error && error->domain == G_FILE_ERROR;
    std::string message = error ? error->message : "";
    if (error) g_error_free(error);
    g_key_file_free(kf);
    // A failed read leaves the state unknown and is an error; text that does not parse counts as
    // off.
    if (unreadable) return err(fmt::format("cannot read {}: {}", path.string(), message));
    return false;
  }
  // A missing key, or one that is not a boolean, gives the fallback, so an entry with neither key
  // counts as on.
  auto flag = [&](const char* key, bool fallback) {
    GError* e = nullptr;
    gboolean v = g_key_file_get_boolean(kf, "Desktop Entry", key, &e);
    if (e) {
      g_error_free(e);
      return fallback;
    }
    return static_cast<bool>(v);
  };
  bool on =
      g_key_file_has_group(kf, "Desktop Entry") && !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
  g_key_file_free(kf);
  return on;
}

Result<void> XdgAutostart::enable() {
  // Made before the disk is touched, so a program path that is not UTF-8 leaves an existing entry
  // as it was.
  PELNO_TRY(text, entry_text());
  auto path = entry_path();
  auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

  std::string tmp;
  int fd = -1;
  // Only a name already taken is worth another random number; other errors return at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // In the target's own folder, since rename() cannot cross file systems. The name does not end
    // in ".desktop", so a leftover is not taken for an entry.
    tmp = (dir / fmt::format(".{}.desktop.{}-{}", identifier_, ::getpid(), g_random_int())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return err(fmt::format("cannot write into {}: {}", dir.string(), os_error()));
  }
  if (fd < 0) return err(fmt::format("cannot write into {}: no free temporary name", dir.string()));
  auto fail = [&](const std::string& what) {
    // Built before the close and unlink, which may overwrite errno.
    std::string message = fmt::format("{} {}: {}", what, tmp, os_error());
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(message);
  };
  if (auto r = write_all(fd, *text); !r) return fail("cannot write");
  // Flushed before the rename, or a crash could leave the final name on an empty file.
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    // The descriptor is given up even when close() fails; closing it again could hit a file
    // another thread has just opened under that number.
    fd = -1;
    return fail("cannot close");
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot move into place");
  // Syncing the folder makes the rename itself last through a crash. Its failure is ignored, as
  // the entry is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> XdgAutostart::disable() {
  auto path = entry_path();
  // Removing without asking first means an entry that vanishes in the meantime is still a success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return err(fmt::format("cannot remove {}: {}", path.string(), os_error()));
  return {};
}

}  // namespace fw::platform
