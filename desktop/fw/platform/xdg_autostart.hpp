#pragma once
// Start at log-on as an XDG autostart entry of the current user:
// <config home>/autostart/<identifier>.desktop, where the config home is
// $XDG_CONFIG_HOME (when set to an absolute path) or ~/.config. The entry
// starts the program's own executable without arguments. Whether start at
// log-on is on is read from the disk at every ask.
#include <filesystem>
#include <string>

#include "fw/plugins.hpp"
#include "fw/seams.hpp"

namespace fw::platform {

class XdgAutostart final : public AutostartPlugin {
 public:
  XdgAutostart(std::string identifier, std::string app_name, std::filesystem::path executable,
               std::filesystem::path config_home);

  // $XDG_CONFIG_HOME when absolute, else $HOME/.config (the password
  // database's home when HOME is unset).
  static std::filesystem::path config_home(const Env& env);

  // The Exec= value that runs exactly `program`: quoted and escaped by the
  // Desktop Entry rules (field-code "%" doubled), then escaped as a string
  // value. Fails for a path that is not UTF-8.
  static Result<std::string> exec_value(const std::string& program);

  std::filesystem::path entry_path() const;
  Result<std::string> entry_text() const;

  // On when the entry exists and is neither hidden nor switched off.
  Result<bool> is_enabled() override;
  // Writes the entry atomically (a temporary file renamed into place).
  Result<void> enable() override;
  // Removes the entry; a missing entry is already off.
  Result<void> disable() override;

 private:
  std::string identifier_;
  std::string app_name_;
  std::filesystem::path executable_;
  std::filesystem::path config_home_;
};

}  // namespace fw::platform
