// The folders of the running user: app data, Downloads and the private
// temp folder, read from the process environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fw/seams.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Sets (or unsets) variables for one scope and puts the old values back.
class EnvScope {
 public:
  explicit EnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
  }
  mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  testkit::TempDir tmp_{"pelno-paths"};
  const fs::path root_ = tmp_.path();
};

TEST_F(PathsTest, AppDataAndDownloadsFollowTheXdgRules) {
  const std::string home = (root_ / "home").string();
  const std::string cfg = (root_ / "cfg").string();
  fs::create_directories(cfg);
  struct Case {
    const char* name;
    std::optional<std::string> data_home;
    std::optional<std::string> user_dirs;  // content of user-dirs.dirs, if any
    fs::path app_data;
    fs::path downloads;
  };
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME set", (root_ / "data").string(), std::nullopt, root_ / "data" / "com.pelno.desktop",
       root_ / "home" / "Downloads"},
      {"XDG_DATA_HOME unset", std::nullopt, std::nullopt, root_ / "home" / ".local/share/com.pelno.desktop",
       root_ / "home" / "Downloads"},
      {"XDG_DATA_HOME empty", "", std::nullopt, root_ / "home" / ".local/share/com.pelno.desktop",
       root_ / "home" / "Downloads"},
      {"user dirs from $HOME", std::nullopt,
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
       root_ / "home" / ".local/share/com.pelno.desktop", root_ / "home" / "下载"},
      {"user dirs absolute", std::nullopt, "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n",
       root_ / "home" / ".local/share/com.pelno.desktop", "/srv/incoming"},
      {"download dir disabled", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME\"\n",
       root_ / "home" / ".local/share/com.pelno.desktop", root_ / "home" / "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(cfg) / "user-dirs.dirs");
    if (c.user_dirs) std::ofstream(fs::path(cfg) / "user-dirs.dirs") << *c.user_dirs;
    EnvScope env({{"HOME", home},
                  {"XDG_DATA_HOME", c.data_home},
                  {"XDG_CONFIG_HOME", cfg},
                  {"TMPDIR", (root_ / "tmp").string()}});
    auto p = fw::Paths::from_system("com.pelno.desktop");
    EXPECT_EQ(p.app_data_dir, c.app_data);
    EXPECT_EQ(p.downloads_dir, c.downloads);
  }
}

TEST_F(PathsTest, TempFolderIsPrivateToTheUser) {
  const fs::path expected = root_ / "tmp" / ("pelno-" + std::to_string(::getuid()));
  EnvScope env({{"HOME", (root_ / "home").string()}, {"TMPDIR", (root_ / "tmp").string()}});

  // Created 0700 on first use.
  auto p = fw::Paths::from_system("com.pelno.desktop");
  EXPECT_EQ(p.temp_dir, expected);
  EXPECT_EQ(mode_of(expected), 0700u);

  // A folder of ours that others could enter is closed again.
  ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
  EXPECT_EQ(fw::Paths::from_system("com.pelno.desktop").temp_dir, expected);
  EXPECT_EQ(mode_of(expected), 0700u);

  // A link planted under that name is never followed.
  fs::remove(expected);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", expected);
  auto linked = fw::Paths::from_system("com.pelno.desktop").temp_dir;
  EXPECT_NE(linked, expected);
  EXPECT_EQ(linked, root_ / "home" / ".cache" / "pelno-tmp");
  EXPECT_EQ(mode_of(linked), 0700u);

  // A temp root that does not exist gives the same private fallback.
  {
    EnvScope missing({{"TMPDIR", (root_ / "no-such-folder").string()}});
    EXPECT_EQ(fw::Paths::from_system("com.pelno.desktop").temp_dir, root_ / "home" / ".cache" / "pelno-tmp");
  }

  // A temp root whose name is not UTF-8 is not used either.
  {
    fs::create_directories(root_ / "caf\xe9");
    EnvScope latin1({{"TMPDIR", (root_ / "caf\xe9").string()}});
    EXPECT_EQ(fw::Paths::from_system("com.pelno.desktop").temp_dir, root_ / "home" / ".cache" / "pelno-tmp");
    EXPECT_FALSE(fs::exists(root_ / "caf\xe9" / ("pelno-" + std::to_string(::getuid()))));
  }

  // A folder of that name owned by someone else is not used either.
  if (::getuid() == 0) {
    fs::remove(expected);
    ASSERT_EQ(::mkdir(expected.c_str(), 0777), 0);
    ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
    EXPECT_EQ(fw::Paths::from_system("com.pelno.desktop").temp_dir, root_ / "home" / ".cache" / "pelno-tmp");
  }
}

}  // namespace
