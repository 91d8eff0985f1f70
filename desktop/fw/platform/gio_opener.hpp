#pragma once
// Opens URLs and files with the desktop's default handler through GIO
// (g_app_info_launch_default_for_uri). Files go as file:// URIs made by
// GIO from the path; nothing ever goes through a shell or a command line.
#include <functional>
#include <string>

#include "fw/plugins.hpp"

namespace fw::platform {

class GioOpener final : public OpenerPlugin {
 public:
  // Hands one URI to the system; the default is GIO's launcher.
  using Launcher = std::function<Result<void>(const std::string& uri)>;
  explicit GioOpener(Launcher launcher = nullptr);

  // The URL goes unchanged to the default handler of its scheme.
  Result<void> open_url(const std::string& url) override;
  // The file or folder opens with the default handler of its type.
  Result<void> open_path(const std::string& path) override;

  // The file:// URI of a path (relative paths against the working folder).
  static Result<std::string> file_uri(const std::string& path);
  static Result<void> launch_with_gio(const std::string& uri);

 private:
  Launcher launcher_;
};

}  // namespace fw::platform
