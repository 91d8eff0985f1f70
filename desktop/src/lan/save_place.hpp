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

struct CreateFailure {
  bool save_place = false;  // folder or name search (else the file itself)
  std::string text;         // "创建目录失败: …", "文件名冲突过多", or the system's text
};

// The save folder: `file_save_dir`, else the Downloads folder joined with
// "Pelno", else the current folder joined with "Pelno"; each as an absolute
// path (a relative one taken from the current folder), and only one whose
// path is valid UTF-8: a folder that is not, or whose path cannot be had,
// is passed over with a warning. When none is left, a save-place failure.
std::variant<std::filesystem::path, CreateFailure> upload_save_folder(const fw::AppHandle& app,
                                                                      const config::AppConfig& cfg);

// The longest file name, in bytes, that may be created in `folder`: what
// the file system allows there, and never more than 255.
size_t longest_name_in(const std::filesystem::path& folder);

// The form of `name` saved with `number` (0: the name itself, else
// "stem_{number}.ext", or "stem_{number}" without an extension; the stem
// of an empty name, "." or ".." is "file"), shortened
// to at most `limit` bytes, never refused. Every form is shortened by one
// rule: the start of the name is kept, and its end: the number, then the
// extension when that is at most 32 bytes, dot included, and leaves room
// for the start. A longer extension is cut off with the rest of the name,
// and the number then ends it. Cuts fall between whole UTF-8 characters; a
// form within the limit is returned as it is.
std::string file_name_form(std::string_view name, int number, size_t limit);
// The name itself (number 0) within `limit` bytes.
std::string fit_file_name(std::string_view name, size_t limit);

struct CreatedFile {
  int fd = -1;
  std::filesystem::path path;
};
// Makes the folder and creates the first free form of `name` in it
// ("name", "stem_1.ext" … "stem_998.ext"), exclusively, mode 0644; the
// control characters of `name` (NUL included) are saved as "_", and a form
// longer than the file system allows is shortened by file_name_form.
std::variant<CreatedFile, CreateFailure> create_upload_file(const std::filesystem::path& folder,
                                                            const std::string& name);

}  // namespace pelno::lan
