// The save place of uploads: the folder and the free-name search.
#include "lan/save_place.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fw/log.hpp"
#include "fw/text.hpp"
#include "lan/log_target.hpp"

namespace pelno::lan {

namespace {

constexpr int kLastNumberTried = 998;
constexpr size_t kMostNameBytes = 255;
constexpr size_t kMostExtensionBytes = 32;

// The length of the longest start of `s` of at most `limit` bytes that
// ends between two UTF-8 characters.
size_t whole_characters(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// `stem` cut so that it and `tail` together take at most `limit` bytes.
std::string fit_with_tail(std::string_view stem, std::string_view tail, size_t limit) {
  const size_t room = limit > tail.size() ? limit - tail.size() : 0;
  std::string out(stem.substr(0, whole_characters(stem, room)));
  out += tail;
  return out;
}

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

size_t longest_name_in(const std::filesystem::path& folder) {
  const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return max > 0 && static_cast<size_t>(max) < kMostNameBytes ? static_cast<size_t>(max) : kMostNameBytes;
}

std::string fit_file_name(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  auto dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= kMostExtensionBytes &&
      name.size() - dot < limit)
    ext = name.substr(dot);
  return fit_with_tail(name.substr(0, name.size() - ext.size()), ext, limit);
}

std::filesystem::path upload_save_folder(const fw::AppHandle& app, const config::AppConfig& cfg) {
  // Every path the service reports is text the pages, the history and the
  // phone read back as Unicode, so a folder whose name is not valid UTF-8
  // could not be named truthfully: it is never used.
  auto usable = [](const std::filesystem::path& p) { return !p.empty() && fw::is_valid_utf8(p.native()); };
  std::filesystem::path folder;
  std::error_code ec;
  if (const auto& downloads = app.paths().downloads_dir; usable(downloads)) {
    folder = downloads / "Pelno";
  } else if (auto cwd = std::filesystem::current_path(ec); !ec && usable(cwd)) {
    folder = cwd / "Pelno";
  } else {
    folder = std::filesystem::path(".") / "Pelno";
  }
  if (cfg.file_save_dir.empty()) return folder;
  if (fw::is_valid_utf8(cfg.file_save_dir)) return std::filesystem::path(cfg.file_save_dir);
  fw::log::warn(kLogTarget, "保存目录名不是有效的 UTF-8，改用默认目录: {} -> {}",
                fw::log_safe(fw::utf8_lossy(cfg.file_save_dir)), folder.native());
  return folder;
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
  // A name longer than the file system allows is shortened, never refused;
  // so is each numbered form, whose number and extension stay whole.
  const size_t limit = longest_name_in(folder);
  std::filesystem::path candidate = folder / fit_file_name(saved, limit);
  int counter = 1;
  for (;;) {
    if (!exists_at(candidate)) {
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) return CreatedFile{fd, candidate};
      if (errno != EEXIST) return CreateFailure{false, fw::os_error_text(errno)};
    }
    if (counter > kLastNumberTried) return CreateFailure{true, "文件名冲突过多"};
    const std::string tail = ext.empty() ? fmt::format("_{}", counter) : fmt::format("_{}.{}", counter, ext);
    candidate =
        folder / (tail.size() + 1 < limit ? fit_with_tail(stem, tail, limit) : fit_file_name(stem + tail, limit));
    ++counter;
  }
}

}  // namespace pelno::lan
