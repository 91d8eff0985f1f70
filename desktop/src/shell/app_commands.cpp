#include "shell/app_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "config/config.hpp"
#include "context/grants.hpp"
#include "fw/base64.hpp"
#include "fw/fd.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "lan/discovery.hpp"
#include "lan/save_place.hpp"
#include "lan/service.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingFolder = "pelno_drag_drop";

// Opens the staging folder, creating it 0700 when missing, and checks that
// it is a real folder of ours (no link, no other owner).
fw::Result<fw::UniqueFd> open_staging_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fw::err(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fw::err(fw::os_error_text(errno));
  fw::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fw::err(fw::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fw::err(fw::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fw::err(fmt::format("{} is not a private folder of this user", dir.string()));
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0) return fw::err(fw::os_error_text(errno));
  return fd;
}

}  // namespace

// ---- get_lan_info ----

fw::Json get_lan_info(const fw::AppHandle& app) {
  const auto cfg = config::load_config(app);
  const std::string ip = lan::service_address(app);
  // The port the receive service listens on while it runs: with `local_port`
  // 0 the system chose it, and a port saved since the start is not listened
  // on until the program starts again. While it does not listen (monitoring
  // off, or the port was taken) nothing is offered to connect to: `port` is
  // the configured one, `listening` false, and `service_error` says why a
  // start failed.
  const uint16_t listening = lan::local_service_port(app);
  const uint16_t port = listening != 0 ? listening : cfg.local_port;
  const std::string server = listening != 0 ? fmt::format("http://{}:{}", ip, port) : "";
  fw::Json info = fw::Json::object();
  info["connect_string"] = listening != 0 ? fmt::format("PELNO|local|{}|{}", server, cfg.pair_code) : "";
  info["ip"] = ip;
  info["listening"] = listening != 0;
  info["mode"] = "local";
  info["pair_code"] = cfg.pair_code;
  info["port"] = port;
  info["server"] = server;
  info["service_error"] = listening != 0 ? "" : lan::local_service_start_error(app);
  return info;
}

// ---- staging of dropped page files ----

fs::path staging_dir(const fw::AppHandle& app) { return app.paths().temp_dir / kStagingFolder; }

std::string clean_staged_name(std::string_view filename) {
  std::string out(filename);
  for (char& c : out) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': c = '_'; break;
      default: break;
    }
  }
  return out;
}

fw::Result<std::string> save_temp_file(const fw::AppHandle& app, std::string_view filename, std::string_view data) {
  auto bytes = fw::base64_decode(data);
  if (!bytes) return fw::err(fmt::format("Base64 解码失败: {}", bytes.error()));

  const fs::path dir = staging_dir(app);
  // The staged path goes back to the page as text: a folder whose name is
  // not valid UTF-8 could not be named truthfully, so it is not used.
  if (!fw::is_valid_utf8(dir.native()))
    return fw::err(fmt::format("创建临时目录失败: 临时目录名不是有效的 UTF-8: {}", fw::utf8_lossy(dir.native())));
  auto dirfd = open_staging_dir(dir);
  if (!dirfd) return fw::err(fmt::format("创建临时目录失败: {}", dirfd.error()));

  int64_t ms = app.clock().unix_millis();
  if (ms < 0) ms = 0;
  const uint32_t word = app.random().next_u32();
  // The cleaned name holds no separator and follows the prefix, so the
  // file always lands directly inside the staging folder. With the prefix
  // it may pass what the file system allows: it is then shortened (the
  // page sends the file under the name it was dropped with).
  const std::string prefix = fmt::format("{}-{}_", ms, word);
  const std::string name =
      prefix + lan::fit_file_name(clean_staged_name(filename), lan::longest_name_in(dir) - prefix.size());
  if (name.find('\0') != std::string::npos)
    return fw::err(fmt::format("写入临时文件失败: {}", fw::os_error_text(EINVAL)));

  fw::UniqueFd fd(::openat(dirfd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return fw::err(fmt::format("写入临时文件失败: {}", fw::os_error_text(errno)));
  if (auto w = fw::write_all_fd(fd.get(), *bytes); !w) return fw::err(fmt::format("写入临时文件失败: {}", w.error()));
  return fw::utf8_lossy((dir / name).string());
}

void delete_temp_file(const fw::AppHandle& app, const std::string& path) {
  std::error_code ec;
  const fs::path staging = staging_dir(app);
  const fs::path dir = fs::canonical(staging, ec);
  if (ec) return;  // no staging folder yet: nothing staged to delete
  const fs::path p(path);
  const fs::path name = p.filename();
  const bool plain_name =
      p.is_absolute() && path.find('\0') == std::string::npos && !name.empty() && name != "." && name != "..";
  const bool inside = plain_name && fs::canonical(p.parent_path(), ec) == dir && !ec;
  if (!inside) {
    fw::log::warn(kLogTarget, "delete_temp_file: 拒绝删除暂存目录以外的文件: {}", fw::log_safe(path));
    return;
  }
  // Through the folder itself, never through a link put in its place.
  fw::UniqueFd dirfd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirfd.ok()) (void)::unlinkat(dirfd.get(), name.c_str(), 0);
}

// ---- opening ----

fw::Result<void> open_file(const fw::AppHandle& app, const std::string& path) {
  std::error_code ec;
  fs::file_status st;
  if (path.find('\0') == std::string::npos) st = fs::status(path, ec);
  if (path.find('\0') != std::string::npos || ec || !fs::exists(st))
    return fw::err(fmt::format("文件不存在: {}", path));
  // An absolute path: never read as an option by whatever opens it.
  const fs::path abs = fs::absolute(path, ec);
  if (auto r = app.opener().open_path(ec ? path : abs.string()); !r)
    return fw::err(fmt::format("打开文件失败: {}", r.error()));
  return {};
}

// The very check of the opener plugin's `open_url`, so the pages' two ways
// to open a URL admit the same ones.
bool url_in_scope(std::string_view url) {
  static const context::Authority authority = context::Authority::build();
  return static_cast<bool>(authority.check_open_url(url));
}

fw::Result<void> open_url(const fw::AppHandle& app, const std::string& url) {
  if (!url_in_scope(url)) return fw::err(fmt::format("打开 URL 失败: Not allowed to open url {}", url));
  if (auto r = app.opener().open_url(url); !r) return fw::err(fmt::format("打开 URL 失败: {}", r.error()));
  return {};
}

// ---- start at log-on, store package ----

fw::Result<void> set_autostart(const fw::AppHandle& app, bool enabled) {
  if (enabled) {
    if (auto r = app.autostart().enable(); !r) return fw::err(fmt::format("启用开机自启失败: {}", r.error()));
  } else {
    if (auto r = app.autostart().disable(); !r) return fw::err(fmt::format("禁用开机自启失败: {}", r.error()));
  }
  return {};
}

bool get_autostart(const fw::AppHandle& app) {
  auto r = app.autostart().is_enabled();
  return r && *r;
}

bool ismsix() { return false; }

// ---- the commands ----

void register_inline_commands(fw::CommandTable& table) {
  using fw::CommandKind;
  using fw::Json;
  using fw::Result;
  table.add("quit_app", CommandKind::Sync, [](const fw::AppHandle& app, const Json&) -> Result<Json> {
    app.host().exit(0);
    return Json();
  });
  table.add("get_lan_info", CommandKind::Sync,
            [](const fw::AppHandle& app, const Json&) -> Result<Json> { return get_lan_info(app); });
  table.add("open_file", CommandKind::Sync, [](const fw::AppHandle& app, const Json& args) -> Result<Json> {
    PELNO_TRY(path, fw::arg<std::string>(args, "open_file", "path"));
    return fw::null_answer(open_file(app, *path));
  });
  table.add("save_temp_file", CommandKind::Sync, [](const fw::AppHandle& app, const Json& args) -> Result<Json> {
    PELNO_TRY(filename, fw::arg<std::string>(args, "save_temp_file", "filename"));
    PELNO_TRY(data, fw::arg<std::string>(args, "save_temp_file", "data"));
    PELNO_TRY(saved, save_temp_file(app, *filename, *data));
    return Json(*saved);
  });
  table.add("delete_temp_file", CommandKind::Sync, [](const fw::AppHandle& app, const Json& args) -> Result<Json> {
    PELNO_TRY(path, fw::arg<std::string>(args, "delete_temp_file", "path"));
    delete_temp_file(app, *path);
    return Json();
  });
}

void register_wrapped_commands(fw::CommandTable& table) {
  using fw::CommandKind;
  using fw::Json;
  using fw::Result;
  table.add("set_autostart", CommandKind::Sync, [](const fw::AppHandle& app, const Json& args) -> Result<Json> {
    PELNO_TRY(enabled, fw::arg<bool>(args, "set_autostart", "enabled"));
    return fw::null_answer(set_autostart(app, *enabled));
  });
  table.add("get_autostart", CommandKind::Sync,
            [](const fw::AppHandle& app, const Json&) -> Result<Json> { return Json(get_autostart(app)); });
  table.add("ismsix", CommandKind::Sync,
            [](const fw::AppHandle&, const Json&) -> Result<Json> { return Json(ismsix()); });
  table.add("open_url", CommandKind::Task, [](const fw::AppHandle& app, const Json& args) -> Result<Json> {
    PELNO_TRY(url, fw::arg<std::string>(args, "open_url", "url"));
    return fw::null_answer(open_url(app, *url));
  });
}

}  // namespace pelno::shell
