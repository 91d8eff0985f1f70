#pragma once
// A fresh folder for one test, removed with everything in it when the
// object goes, also when the test fails half-way.
#include <filesystem>
#include <string>

namespace testkit {

class TempDir {
 public:
  // "<prefix>-XXXXXX" under $TMPDIR, else the system's temp folder; throws
  // when it cannot be made.
  explicit TempDir(const std::string& prefix = "pelno-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
