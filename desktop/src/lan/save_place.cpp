// The save place of uploads: the folder and the free-name search.
#include "lan/save_place.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "framework/text.hpp"

namespace desktop_lib::local {

namespace {

constexpr int kLastNumberTried = 998;

// Splits a name into stem and extension the way file names are usually
// split: no extension without a dot past the first character.
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return {"file", ""};
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The form of a name that may be saved: every control character (C0, DEL
// and C1) becomes "_", so that no saved name holds a line break or a
// terminal control. NUL stays: no file name can hold it, and it is refused.
std::string without_controls(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const size_t at = i;
    const char32_t c = fw::next_code_point(name, i);
    if ((c >= 0x01 && c < 0x20) || (c >= 0x7F && c <= 0x9F))
      out += '_';
    else
      out.append(name, at, i - at);
  }
  return out;
}

bool exists_at(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path upload_save_folder(const fw::AppHandle& app, const config::AppConfig& cfg) {
  if (!cfg.file_save_dir.empty()) return std::filesystem::path(cfg.file_save_dir);
  const auto& downloads = app.paths().downloads_dir;
  if (!downloads.empty()) return downloads / "Pelno";
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd / "Pelno";
  return std::filesystem::path(".") / "Pelno";
}

std::variant<CreatedFile, CreateFailure> create_upload_file(const std::filesystem::path& folder,
                                                            const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return CreateFailure{true, fmt::format("创建目录失败: {}", fw::os_error_text(ec.value()))};
  // A name with a NUL byte cannot be a file name; it is never cut short.
  if (name.find('\0') != std::string::npos) return CreateFailure{false, fw::os_error_text(EINVAL)};

  const std::string saved = without_controls(name);
  auto [stem, ext] = stem_and_extension(saved);
  std::filesystem::path candidate = folder / saved;
  int counter = 1;
  for (;;) {
    if (!exists_at(candidate)) {
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) return CreatedFile{fd, candidate};
      if (errno != EEXIST) return CreateFailure{false, fw::os_error_text(errno)};
    }
    if (counter > kLastNumberTried) return CreateFailure{true, "文件名冲突过多"};
    candidate =
        folder / (ext.empty() ? fmt::format("{}_{}", stem, counter) : fmt::format("{}_{}.{}", stem, counter, ext));
    ++counter;
  }
}

}  // namespace desktop_lib::local
