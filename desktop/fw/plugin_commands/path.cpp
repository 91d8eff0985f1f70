// The "plugin:path|*" commands: base folders and path arithmetic.
#include "fw/plugin_commands/registrar.hpp"

#include <filesystem>
#include <string>

namespace fw::plugin_commands {
namespace {

namespace fs = std::filesystem;

// Gives the text form that most commands here answer with: forward slashes, "." and ".." folded
// without touching the disk, and no trailing slash. "a/./b/../c/" becomes "a/c", empty input
// becomes ".", and "/" stays as it is because of the size test.
std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().generic_string();
  if (s.empty()) return ".";
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Checks that each element is a string, which lets resolve and join call get<std::string>() on
// them without a type error. An empty list is accepted.
Result<Json> paths_arg(const Json& args, std::string_view cmd) {
  PELNO_TRY(list, arg<Json>(args, cmd, "paths"));
  if (!list->is_array()) return err(invalid_args("paths", cmd, invalid_type(*list, "a sequence")));
  for (const auto& p : *list)
    if (!p.is_string()) return err(invalid_args("paths", cmd, invalid_type(p, "a string")));
  return *list;
}

}  // namespace

void add_path_commands(const Registrar& add) {
  add("path", "resolve_directory", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        // The base folder is chosen by number; a number without a case is an error, not a fallback
        // folder.
        PELNO_TRY(dir, arg<uint16_t>(args, "resolve_directory", "directory"));
        PELNO_TRY(rel, arg<std::optional<std::string>>(args, "resolve_directory", "path"));
        fs::path base;
        switch (*dir) {
          case 7: base = app.paths().downloads_dir; break;  // Download
          case 12: base = app.paths().temp_dir; break;      // Temp
          case 14:
          case 15: base = app.paths().app_data_dir; break;  // AppData, AppLocalData
          default: return err("unknown path");
        }
        // A missing path leaves r empty. Appending it gives the base folder with a trailing slash,
        // which normal_text removes.
        fs::path r(rel->value_or(""));
        // Appending an absolute path with / would replace the base instead of extending it.
        if (r.is_absolute()) return err("cannot resolve an absolute path against a base folder");
        // Whole components are compared, so "a..b" is accepted, while "a/../b" is refused although
        // it would end inside the base. This must precede normal_text, which folds ".." away.
        for (const auto& part : r)
          if (part == "..") return err("cannot traverse directory, rewrite the path without the use of `../`");
        return Json(normal_text(base / r));
      });
  add("path", "resolve", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(list, paths_arg(args, "resolve"));
    std::error_code ec;
    // On failure this gives an empty path instead of throwing, and the result is then built from
    // the arguments alone. An empty list resolves to the current folder.
    fs::path out = fs::current_path(ec);
    // An absolute element discards what came before it: on a POSIX system ["a","/b","c"] gives
    // "/b/c".
    for (const auto& p : *list) out /= p.get<std::string>();
    return Json(normal_text(out));
  });
  add("path", "normalize", CommandKind::Sync,
      [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(p, arg<std::string>(args, "normalize", "path"));
        return Json(normal_text(*p));
      });
  add("path", "join", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(list, paths_arg(args, "join"));
    fs::path out;
    for (const auto& p : *list) {
      std::string s = p.get<std::string>();
      // Unlike resolve, a later element loses its root, so ["/a","/b","c"] gives "/a/b/c". Empty
      // strings are skipped, and a list with nothing else in it gives ".".
      if (!s.empty()) out = out.empty() ? fs::path(s) : out / fs::path(s).relative_path();
    }
    return Json(normal_text(out));
  });
  add("path", "dirname", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(p, arg<std::string>(args, "dirname", "path"));
    fs::path path = fs::path(*p).lexically_normal();
    // A trailing slash leaves the path without a file name, so it is dropped first: "/a/b/" is
    // treated as "/a/b" and gives "/a".
    if (path.has_filename() == false && path.has_parent_path()) path = path.parent_path();
    // A bare name such as "b.txt" has no parent, and the parent of "/" is "/" itself; both are
    // errors.
    if (!path.has_parent_path() || path.parent_path() == path) return err("Couldn't get the parent directory");
    return Json(path.parent_path().generic_string());
  });
  add("path", "extname", CommandKind::Sync, [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
    PELNO_TRY(p, arg<std::string>(args, "extname", "path"));
    std::string ext = fs::path(*p).extension().string();
    // The extension still has its dot here. "a.tar.gz" gives "gz"; "a." leaves just the dot and
    // ".profile" has no extension at all, so both fail.
    if (ext.size() < 2) return err("Couldn't get the extension of the file");
    return Json(ext.substr(1));
  });
  add("path", "basename", CommandKind::Sync,
      [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(p, arg<std::string>(args, "basename", "path"));
        PELNO_TRY(ext, arg<std::optional<std::string>>(args, "basename", "ext"));
        fs::path path = fs::path(*p).lexically_normal();
        // "/a/b/" becomes "/a/b", so its base name is "b". The root is left alone and fails below
        // because it has no name.
        if (!path.has_filename() && path.has_parent_path() && path.parent_path() != path) path = path.parent_path();
        std::string name = path.filename().string();
        if (name.empty() || name == "." || name == "..") return err("Couldn't get the basename");
        // The suffix is compared as plain text, dot included: "b.txt" gives "b" for ".txt" but
        // "b." for "txt". The size test keeps a name that equals the suffix from becoming empty.
        if (ext->has_value() && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
          name.resize(name.size() - (*ext)->size());
        return Json(name);
      });
  add("path", "is_absolute", CommandKind::Sync,
      [](const AppHandle&, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(p, arg<std::string>(args, "is_absolute", "path"));
        return Json(fs::path(*p).is_absolute());
      });
}

}  // namespace fw::plugin_commands
