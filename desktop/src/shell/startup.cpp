#include "shell/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "fw/log.hpp"
#include "fw/platform/gio_opener.hpp"
#include "fw/platform/gtk_dialogs.hpp"
#include "fw/platform/libnotify_plugin.hpp"
#include "fw/platform/xdg_autostart.hpp"
#include "fw/plugin_commands.hpp"
#include "fw/store.hpp"
#include "fw/text.hpp"
#include "fw/updater/commands.hpp"
#include "fw/updater/updater.hpp"
#include "lan/monitor.hpp"
#include "lan/peer_ticker.hpp"
#include "shell/file_logger.hpp"
#include "shell/log_target.hpp"

namespace pelno::shell {
namespace fs = std::filesystem;

LineSink stderr_sink() {
  return [](std::string_view line) {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  };
}

namespace {

// "Is a directory (os error 21)"
std::string os_error(int e) { return fw::os_error_text(e); }

// The temp folder may be writable by others: what stands there under the
// log's name is taken only when it is a plain file of this user's that no
// other name links to. Links are not followed and a FIFO does not block
// the open. -1 with errno set when it is not such a file.
int open_own_file(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  int why = 0;
  if (::fstat(fd, &st) != 0)
    why = errno;
  else if (S_ISDIR(st.st_mode))
    why = EISDIR;
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    why = EPERM;
  if (why != 0) {
    ::close(fd);
    errno = why;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The fallback, emptied; only once it is known to be this user's own file,
// so a planted link never empties someone else's.
int create_fresh(const fs::path& path, bool exclusive) {
  int fd = open_own_file(path, O_CREAT | (exclusive ? O_EXCL : 0));
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

void ensure_standard_fds() {
  for (int want = 0; want <= 2; ++want) {
    if (::fcntl(want, F_GETFD) != -1 || errno != EBADF) continue;
    int fd = ::open("/dev/null", O_RDWR);  // the lowest free number: `want`
    if (fd >= 0 && fd != want) {
      ::dup2(fd, want);
      ::close(fd);
    }
  }
}

fw::Result<OpenedLog> open_log_file(const fs::path& temp_dir, const LineSink& sink) {
  OpenedLog log;
  log.primary = temp_dir / kLogFileName;
  int fd = open_own_file(log.primary, O_APPEND | O_CREAT);
  if (fd >= 0) {
    log.fd = fd;
    return log;
  }
  sink(fmt::format("无法打开日志文件 {}: {}", log.primary.string(), os_error(errno)));
  const fs::path fallback = temp_dir / kFallbackLogFileName;
  fd = create_fresh(fallback, false);
  if (fd < 0) {
    ::unlink(fallback.c_str());  // also a read-only file; a failure shows in the next step
    fd = create_fresh(fallback, true);
    if (fd < 0) return fw::err(fmt::format("无法创建日志文件 {}: {}", fallback.string(), os_error(errno)));
  }
  log.fd = fd;
  log.fallback = true;
  return log;
}

void install_file_logger(OpenedLog log) {
  const std::string primary = log.primary.string();
  auto logger = std::make_unique<FileLogger>(log.fd, STDERR_FILENO);  // owns the descriptor now
  (void)fw::log::install(std::move(logger));                          // the FileLogger itself drops Debug and Trace
  fw::log::info(kLogTarget, "日志系统初始化，日志文件: {}", primary);
}

namespace {

struct ContextJob {
  context::FrontEndAssets assets;
  std::optional<context::AppContext> result;
};

void* context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->result.emplace(context::build_app_context(job->assets));
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

fw::Result<std::shared_ptr<const context::AppContext>> build_context_on_thread(context::FrontEndAssets assets) {
  ContextJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fw::err("unable to create thread with 8MiB stack: " + os_error(rc));
  pthread_join(thread, nullptr);
  if (!job.result) return fw::err("the generated application context failed during its creation");
  return std::shared_ptr<const context::AppContext>(std::make_shared<context::AppContext>(std::move(*job.result)));
}

fw::InvokeHandler make_invoke_handler(fw::AppHandle app, std::shared_ptr<const context::AppContext> ctx,
                                      std::shared_ptr<const fw::CommandTable> plugin_commands,
                                      std::shared_ptr<const fw::CommandTable> own_commands) {
  return [app, ctx, plugin_commands, own_commands](const fw::CallContext& call, const std::string& cmd,
                                                   const fw::Json& args, fw::Answer answer) {
    if (cmd.starts_with("plugin:")) {
      auto allowed = ctx->check_access(call.label, call.origin, cmd);
      if (!allowed) {
        answer(fw::err(allowed.error()));
        return;
      }
      plugin_commands->invoke(app, call, cmd, args, std::move(answer));
      return;
    }
    own_commands->invoke(app, call, cmd, args, std::move(answer));
  };
}

// ---- the plugins ----

// The Linux layers of the plugins, in their order of registration.
void register_platform_plugins(fw::AppParts& parts, const std::shared_ptr<fw::Host>& host,
                               const context::AppContext& ctx, const std::filesystem::path& executable) {
  // 1. opener: the system's default handler through GIO, never a shell.
  parts.opener = std::make_shared<fw::platform::GioOpener>();
  // 2. notification
  parts.notifications = std::make_shared<fw::platform::LibnotifyNotifications>();
  // 3. updater, 4. store, 5. process: commands of the plugin table over the
  //    updater settings, the app's store registry and the host.
  // 6. dialog: GTK's dialogs, run on the host's loop.
  std::weak_ptr<fw::Host> weak = host;
  parts.dialogs = std::make_shared<fw::platform::GtkDialogs>(
      [weak](std::function<void()> fn) {
        if (auto h = weak.lock()) h->run_on_loop(std::move(fn));
      },
      [weak] {
        auto h = weak.lock();
        return h && h->on_loop_thread();
      });
  // 7. autostart: an XDG autostart entry of this program.
  parts.autostart = std::make_shared<fw::platform::XdgAutostart>(ctx.identifier, ctx.product_name, executable,
                                                                 fw::platform::XdgAutostart::config_home(*parts.env));
}

fw::CommandTable plugin_command_table(const context::AppContext& ctx, const std::filesystem::path& executable,
                                      const UpdaterSettingsHook& adjust_updater) {
  fw::PluginCommandOptions options;
  options.app = fw::AppInfo{ctx.product_name, ctx.version, ctx.identifier};
  const context::AppContext* c = &ctx;  // kept by the running program for its whole life
  options.check_open_url = [c](const std::string& url, const std::string& program) {
    return c->check_open_url(url, program);
  };
  fw::CommandTable table = fw::plugin_command_table(std::move(options));
  const fw::Json updater = ctx.plugin_config.is_object() && ctx.plugin_config.contains("updater")
                               ? ctx.plugin_config.at("updater")
                               : fw::Json::object();
  auto settings = fw::updater::UpdaterSettings::from_config(updater, ctx.version, executable);
  if (settings) {
    if (adjust_updater) adjust_updater(*settings);
    fw::updater::add_updater_commands(table, std::make_shared<fw::updater::Updater>(std::move(*settings)));
  } else {
    fw::log::error(kLogTarget, "更新设置无效: {}", settings.error());
  }
  return table;
}

void start_background_tasks(const fw::AppHandle& app, std::function<void()> after_monitor_start) {
  app.runtime().spawn([app, after = std::move(after_monitor_start)] {
    lan::startup_monitor_task(app);
    if (after) after();
  });
  app.runtime().spawn([app] { lan::peer_timeout_ticker(app); });
}

std::vector<std::string> main_page_start_scripts(const fw::AppHandle& app) {
  auto store = app.stores().open("legal.json");
  if (!store) return {};
  const auto accepted = (*store)->get("accepted");
  if (!accepted || !accepted->is_boolean() || !accepted->get<bool>()) return {};
  return {"window.__PELNO_START__ = Object.freeze({ consentAccepted: true });"};
}

}  // namespace pelno::shell
