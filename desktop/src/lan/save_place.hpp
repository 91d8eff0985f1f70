#pragma once
// Where an upload is saved: the save folder and the first free form of
// the upload name in it.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "fw/app.hpp"

namespace pelno::lan {

// The save folder: `file_save_dir`, else the Downloads folder joined with
// "Pelno" (the current folder, then ".", when Downloads is unknown).
std::filesystem::path upload_save_folder(const fw::AppHandle& app, const config::AppConfig& cfg);

// The longest file name, in bytes, that may be created in `folder`: what
// the file system allows there, and never more than 255.
size_t longest_name_in(const std::filesystem::path& folder);

// `name` shortened to at most `limit` bytes, never refused: the start and
// the extension (up to 32 bytes of it, dot included) are kept, and the cut
// falls between whole UTF-8 characters. A name within the limit is
// returned as it is.
std::string fit_file_name(std::string_view name, size_t limit);

struct CreatedFile {
  int fd = -1;
  std::filesystem::path path;
};
struct CreateFailure {
  bool save_place = false;  // folder or name search (else the file itself)
  std::string text;         // "创建目录失败: …", "文件名冲突过多", or the system's text
};
// Makes the folder and creates the first free form of `name` in it
// ("name", "stem_1.ext" … "stem_998.ext"), exclusively, mode 0644; the
// control characters of `name` are saved as "_", and a form longer than
// the file system allows is shortened by fit_file_name.
std::variant<CreatedFile, CreateFailure> create_upload_file(const std::filesystem::path& folder,
                                                            const std::string& name);

}  // namespace pelno::lan
