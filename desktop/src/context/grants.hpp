#pragma once
// The permission authority of the two windows: which framework and plugin
// commands ("plugin:<namespace>|<command>") each window may call, the
// commands the framework and its plugins publish, and the opener's URL
// scope. Compiled in; read-only once built.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fw/result.hpp"

namespace pelno::context {

// The origin of the pages served from the page store.
inline constexpr std::string_view kPageOrigin = "pelno://localhost";

// One way a command is allowed: for windows whose label matches the glob
// pattern, on the program's own pages only.
struct GrantEntry {
  std::string window_pattern;
};

// "*" matches any run of characters, "?" any one; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

class Authority {
 public:
  // The program's grants: the framework's core default set for `main` and
  // `popup`; the seven plugins' default sets and ten window commands for
  // `main` only; the opener's global URL scope.
  static Authority build();

  // Program commands (no "plugin:" prefix) are allowed for every window.
  // A key without an entry for the window and origin, published by a
  // manifest or not: "Command {} not allowed by ACL".
  fw::Result<void> check(std::string_view label, std::string_view origin, std::string_view key) const;

  // Whether the opener's global scope admits the URL: "Not allowed to open
  // url {}{}" (the URL, then " with <program>" when a program was named).
  fw::Result<void> check_open_url(std::string_view url, std::string_view program = "") const;

  const std::map<std::string, std::vector<GrantEntry>, std::less<>>& grants() const { return grants_; }
  const std::set<std::string, std::less<>>& manifest_keys() const { return manifest_keys_; }
  const std::vector<std::string>& opener_allow() const { return opener_allow_; }
  const std::vector<std::string>& opener_deny() const { return opener_deny_; }

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants_;
  std::set<std::string, std::less<>> manifest_keys_;
  std::vector<std::string> opener_allow_;
  std::vector<std::string> opener_deny_;
};

}  // namespace pelno::context
