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
std::pair<std::string, std::string> stem_and_extension(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {"file", ""};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The form of a name that may be saved: every control character (NUL, the
// rest of C0, DEL and C1) becomes "_", so that no saved name holds a line
// break or a terminal control, and none is cut short at a NUL.
std::string without_controls(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const size_t at = i;
    const char32_t c = fw::next_code_point(name, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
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

std::string file_name_form(std::string_view name, int number, size_t limit) {
  const auto [stem, ext] = stem_and_extension(name);
  std::string full;
  if (number == 0)
    full = name;
  else
    full = ext.empty() ? fmt::format("{}_{}", stem, number) : fmt::format("{}_{}.{}", stem, number, ext);
  if (full.size() <= limit) return full;
  const std::string number_tail = number == 0 ? "" : fmt::format("_{}", number);
  const std::string ext_tail = ext.empty() ? "" : "." + ext;
  if (!ext_tail.empty() && ext_tail.size() <= kMostExtensionBytes && number_tail.size() + ext_tail.size() < limit)
    return fit_with_tail(stem, number_tail + ext_tail, limit);
  // No extension, or one that is not kept: the name is cut as a whole (a
  // long extension with it) and the number ends it.
  return fit_with_tail(ext.empty() ? stem : std::string(name), number_tail, limit);
}

std::string fit_file_name(std::string_view name, size_t limit) { return file_name_form(name, 0, limit); }

std::variant<std::filesystem::path, CreateFailure> upload_save_folder(const fw::AppHandle& app,
                                                                      const config::AppConfig& cfg) {
  // Every path the service reports is text that the pages, the history and
  // the phone read back, so it must name the file wherever it is read: a
  // folder is used only as an absolute path in valid UTF-8 (a relative one
  // is taken from the current folder).
  auto nameable = [](const std::filesystem::path& p, std::filesystem::path& out) -> int {
    std::error_code ec;
    out = std::filesystem::absolute(p, ec);
    if (ec) return ec.value();
    return fw::is_valid_utf8(out.native()) ? 0 : EILSEQ;
  };
  std::filesystem::path folder;
  if (!cfg.file_save_dir.empty()) {
    const int error = nameable(cfg.file_save_dir, folder);
    if (error == 0) return folder;
    fw::log::warn(kLogTarget, "保存目录不可用（{}），改用默认目录: {}", fw::os_error_text(error),
                  fw::log_safe(fw::utf8_lossy(cfg.file_save_dir)));
  }
  if (const auto& downloads = app.paths().downloads_dir; !downloads.empty()) {
    const int error = nameable(downloads / "Pelno", folder);
    if (error == 0) return folder;
    fw::log::warn(kLogTarget, "下载目录不可用（{}），改用当前目录: {}", fw::os_error_text(error),
                  fw::log_safe(fw::utf8_lossy(downloads.native())));
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  const int error = ec ? ec.value() : nameable(cwd / "Pelno", folder);
  if (error == 0) return folder;
  return CreateFailure{true, fmt::format("创建目录失败: {}", fw::os_error_text(error))};
}

std::variant<CreatedFile, CreateFailure> create_upload_file(const std::filesystem::path& folder,
                                                            const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return CreateFailure{true, fmt::format("创建目录失败: {}", fw::os_error_text(ec.value()))};
  const std::string saved = without_controls(name);
  // A form longer than the file system allows is shortened, never refused.
  const size_t limit = longest_name_in(folder);
  for (int number = 0;; ++number) {
    if (number > kLastNumberTried) return CreateFailure{true, "文件名冲突过多"};
    const std::filesystem::path candidate = folder / file_name_form(saved, number, limit);
    if (exists_at(candidate)) continue;
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return CreatedFile{fd, candidate};
    if (errno != EEXIST) return CreateFailure{false, fw::os_error_text(errno)};
  }
}

}  // namespace pelno::lan
