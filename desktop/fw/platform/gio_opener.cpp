/*
 * Checks a URL or a path, makes a URI of the path, and hands the result to one launcher callable,
 * which is GIO unless the constructor was given another. Both open calls end in that callable, so
 * a replacement sees exactly the string the desktop would have got. Failures come back as error
 * results.
 */
#include "fw/platform/gio_opener.hpp"

#include <gio/gio.h>

namespace fw::platform {

GioOpener::GioOpener(Launcher launcher) : launcher_(launcher ? std::move(launcher) : Launcher(&launch_with_gio)) {}

Result<void> GioOpener::launch_with_gio(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no application can open it";
    if (error) g_error_free(error);
    return err(message);
  }
  return {};
}

Result<std::string> GioOpener::file_uri(const std::string& path) {
  if (path.empty()) return err("the path is empty");
  // c_str() ends at the first NUL, so GIO would get a shortened path: "a\0b" would become the URI
  // of "a".
  if (path.find('\0') != std::string::npos) return err("the path contains a NUL byte");
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  if (!uri) return err("cannot make a file URI of " + path);
  std::string out(uri);
  g_free(uri);
  return out;
}

Result<void> GioOpener::open_url(const std::string& url) {
  if (url.find('\0') != std::string::npos) return err("the URL contains a NUL byte");
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return err("not a URL: " + url);
  g_free(scheme);
  return launcher_(url);
}

Result<void> GioOpener::open_path(const std::string& path) {
  PELNO_TRY(uri, file_uri(path));
  return launcher_(*uri);
}

}  // namespace fw::platform
