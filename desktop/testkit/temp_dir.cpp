#include "testkit/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// Gives the owner back every right on the folders below `p`, so that a
// test that took some away still leaves nothing behind.
void make_removable(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) make_removable(it->path());
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  make_removable(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace testkit
