/*
 * Provides the steps of a desktop start: a log file and the logger on it, the application context,
 * the router for page commands, the Linux plugin layers and the background tasks. open_log_file
 * hands its descriptor on inside OpenedLog, and install_file_logger gives it to a logger that owns
 * it from then on. build_context_on_thread returns the context as a shared constant object, which
 * the invoke handler keeps alive through its own reference. plugin_command_table stores a bare
 * pointer to the same context, so the context must outlive the table and whatever holds a copy of
 * its options.
 */
#include "lib/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#if __has_include("framework/platform/libnotify_plugin.hpp")
#include "framework/platform/libnotify_plugin.hpp"
// Set when the header is found at compile time; register_platform_plugins picks its notification
// layer by it.
#define PELNO_HAVE_LIBNOTIFY 1
#endif
#include "framework/log.hpp"
#include "framework/platform/gio_opener.hpp"
#include "framework/platform/gtk_dialogs.hpp"
#include "framework/platform/xdg_autostart.hpp"
#include "framework/plugin_commands.hpp"
#include "framework/text.hpp"
#include "framework/updater/commands.hpp"
#include "framework/updater/updater.hpp"
#include "lib/commands.hpp"
#include "lib/file_logger.hpp"

namespace desktop_lib {
namespace fs = std::filesystem;

// Joins line and newline before writing, so both go out in one fwrite and output of other threads
// cannot land between them.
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

// O_TRUNC empties a file left by an earlier run, and O_NOFOLLOW makes the open fail when the last
// path component is a symbolic link. The mode 0600 takes effect just when the file is created; an
// existing file keeps its permissions.
int create_fresh(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

// Fails when neither the primary nor the fallback file can be opened. On success the caller holds
// an open descriptor in log.fd and has to pass it on or close it.
fw::Result<OpenedLog> open_log_file(const fs::path& temp_dir, const LineSink& sink) {
  OpenedLog log;
  log.primary = temp_dir / kLogFileName;
  // Appends, so lines of earlier runs stay; the fallback below starts empty instead.
  int fd = ::open(log.primary.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    log.fd = fd;
    return log;
  }
  // The logger is not installed yet at this point, so the problem goes to the caller's sink.
  sink(fmt::format("无法打开日志文件 {}: {}", log.primary.string(), os_error(errno)));
  const fs::path fallback = temp_dir / kFallbackLogFileName;
  fd = create_fresh(fallback);
  if (fd < 0) {
    ::unlink(fallback.c_str());  // also a read-only file; a failure shows in the next step
    // The second attempt meets a free name if the unlink worked. unlink removes a symbolic link
    // itself and not its target, so a link that O_NOFOLLOW refused is out of the way too.
    fd = create_fresh(fallback);
    if (fd < 0)
      return fw::err(fmt::format("无法创建日志文件 {}: {}", fallback.string(), os_error(errno)));
  }
  log.fd = fd;
  log.fallback = true;
  return log;
}

void install_file_logger(OpenedLog log) {
  const std::string primary = log.primary.string();
  auto logger = std::make_unique<FileLogger>(log.fd, STDERR_FILENO);  // owns the descriptor now
  (void)fw::log::install(std::move(logger));  // the FileLogger itself drops Debug and Trace
  // Logged after the install so that this line can reach the new logger.
  fw::log::info("desktop_lib", "日志系统初始化，日志文件: {}", primary);
}

namespace {

// Shared between the starting thread and the context thread. It lives on the starter's stack,
// which works because the starter joins the thread before it returns. An empty result means that
// the build failed.
struct ContextJob {
  context::FrontEndAssets assets;
  std::optional<context::AppContext> result;
};

void* context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  // Linux allows 15 characters in a thread name; this one has 11.
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->result.emplace(context::build_app_context(job->assets));
  } catch (...) {
    // An exception that left a thread's start function would end the process, so it is turned into
    // an empty result here.
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

// Blocks until the context is built. The separate thread exists for its stack size, not for
// parallel work.
fw::Result<std::shared_ptr<const context::AppContext>> build_context_on_thread(context::FrontEndAssets assets) {
  ContextJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  // Skipped when the stack size was refused. Both pthread calls return the error number instead of
  // setting errno, so rc carries whichever failure came first.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fw::err("unable to create thread with 8MiB stack: " + os_error(rc));
  // Must come before job.result is read: it waits for the writer to finish and makes its writes
  // visible here.
  pthread_join(thread, nullptr);
  if (!job.result) return fw::err("the generated application context failed during its creation");
  return std::shared_ptr<const context::AppContext>(
      std::make_shared<context::AppContext>(std::move(*job.result)));
}

// The lambda holds shared references to the context and both tables, so they live as long as the
// handler does.
fw::InvokeHandler make_invoke_handler(fw::AppHandle app, std::shared_ptr<const context::AppContext> ctx,
                                      std::shared_ptr<const fw::CommandTable> plugin_commands,
                                      std::shared_ptr<const fw::CommandTable> own_commands) {
  return [app, ctx, plugin_commands, own_commands](const fw::CallContext& call, const std::string& cmd,
                                                   const fw::Json& args, fw::Answer answer) {
    // A name such as "plugin:x" must pass check_access for the calling window's label and origin
    // first; a refusal is answered with its error and the command does not run. Other names go
    // straight to the program's own table.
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
  parts.opener = std::make_shared<fw::GioOpener>();
  // 2. notification
#ifdef PELNO_HAVE_LIBNOTIFY
  parts.notifications = std::make_shared<fw::LibnotifyNotifications>();
#else
  // Stands in when the libnotify header was not there at build time.
  parts.notifications = std::make_shared<fw::RecordingNotifications>();
#endif
  // 3. updater, 4. store, 5. process: commands of the plugin table over the
  //    updater settings, the app's store registry and the host.
  // 6. dialog: GTK's dialogs, run on the host's loop.
  std::weak_ptr<fw::Host> weak = host;
  // The callbacks hold the host weakly, so the dialogs do not keep it alive. Once the host is
  // gone, work handed to the first is dropped and the second answers false.
  parts.dialogs = std::make_shared<fw::GtkDialogs>(
      [weak](std::function<void()> fn) {
        if (auto h = weak.lock()) h->run_on_loop(std::move(fn));
      },
      [weak] {
        auto h = weak.lock();
        return h && h->on_loop_thread();
      });
  // 7. autostart: an XDG autostart entry of this program.
  parts.autostart = std::make_shared<fw::XdgAutostart>(ctx.identifier, ctx.product_name, executable,
                                                       fw::XdgAutostart::config_home(*parts.env));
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
  // A configuration without an "updater" section is passed on as an empty object, so from_config
  // alone decides whether that is acceptable.
  const fw::Json updater = ctx.plugin_config.is_object() && ctx.plugin_config.contains("updater")
                               ? ctx.plugin_config.at("updater")
                               : fw::Json::object();
  auto settings = fw::updater::UpdaterSettings::from_config(updater, ctx.version, executable);
  if (settings) {
    // The hook has to run before the settings are moved into the Updater.
    if (adjust_updater) adjust_updater(*settings);
    fw::updater::add_updater_commands(table, std::make_shared<fw::updater::Updater>(std::move(*settings)));
  } else {
    // Bad updater settings do not stop the start: the table is returned without the updater
    // commands.
    fw::log::error("desktop_lib", "更新设置无效: {}", settings.error());
  }
  return table;
}

// Returns at once. The callback runs on the monitor's task after startup_monitor_task has
// returned, and may be empty; the peer ticker gets a task of its own, so neither waits for the
// other.
void start_background_tasks(const fw::AppHandle& app, std::function<void()> after_monitor_start) {
  app.runtime().spawn([app, after = std::move(after_monitor_start)] {
    startup_monitor_task(app);
    if (after) after();
  });
  app.runtime().spawn([app] { peer_timeout_ticker(app); });
}

}  // namespace desktop_lib
