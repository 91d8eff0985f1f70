// The program's start-up on the GTK host.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fw/gtk/gtk_host.hpp"
#include "fw/log.hpp"
#include "fw/plugin_commands.hpp"
#include "fw/updater/updater.hpp"
#include "shell/commands.hpp"
#include "shell/instance.hpp"
#include "shell/log_target.hpp"
#include "shell/shell.hpp"
#include "shell/startup.hpp"
#include "lan/discovery_settings.hpp"
#include "test_hooks.hpp"
#include "tts/speech.hpp"

namespace pelno::shell {

namespace {

int fail(const LineSink& sink, const std::string& message) {
  sink(message);
  return kStartupFailureCode;
}

}  // namespace

int run(int argc, char** argv) {
  ensure_standard_fds();
  std::signal(SIGPIPE, SIG_IGN);
  const LineSink sink = stderr_sink();

  // 1. DPI: GDK's own scale handling on X11 (the host picks the backend).
  fw::Paths paths = fw::Paths::from_system("com.pelno.desktop");

  // One copy per data folder: a later start shows the running copy's
  // window and ends before it touches the log or the folder.
  InstanceClaim claim = claim_data_folder(paths.app_data_dir);
  const std::string data_dir = paths.app_data_dir.string();
  if (claim.outcome == InstanceClaim::Outcome::kShownOther) {
    sink(fmt::format("Pelno 已在运行（数据文件夹 {}），已显示它的窗口", data_dir));
    return 0;
  }
  if (claim.outcome == InstanceClaim::Outcome::kNoAnswer)
    return fail(sink, fmt::format("Pelno 已在运行（数据文件夹 {}），但它没有回应: {}", data_dir, claim.error));
  std::shared_ptr<InstanceHold> hold = std::move(claim.hold);

  // 2-3. The log file and the logger.
  auto log = open_log_file(paths.temp_dir, sink);
  if (!log) return fail(sink, log.error());
  install_file_logger(std::move(*log));
  fw::log::route_glib_log();
  if (!hold)
    fw::log::warn(kLogTarget, "无法锁定数据文件夹，另一个副本也可能在用它: {}", claim.error);
  else if (!claim.error.empty())
    fw::log::warn(kLogTarget, "另一次启动无法请本程序显示窗口: {}", claim.error);

  // 4. Plugins, in their order (their parts are filled once the host exists).
  fw::AppParts parts;
  parts.clock = std::make_shared<fw::SystemClock>();
  parts.random = std::make_shared<fw::SystemRandom>();
  parts.env = std::make_shared<fw::SystemEnv>();
  parts.paths = paths;

  // 6. The application context, on its own thread.
  auto built = build_context_on_thread(context::embedded_assets());
  if (!built) return fail(sink, built.error());
  std::shared_ptr<const context::AppContext> ctx = *built;

  // 7. Build the application on the host, then run the loop.
  fw::gtk::GtkHostOptions options;
  auto random = parts.random;
  options.pages = [ctx, random](const std::string& path) { return ctx->serve(path, *random); };
  options.page_scripts.emplace_back(fw::opener_click_script());
  options.automation = automation_requested(argc, argv);
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  auto exe = fw::updater::running_executable();
  const std::filesystem::path executable = exe ? *exe : std::filesystem::path("/proc/self/exe");
  options.executable = executable.string();
  options.default_icon_rgba = ctx->icon_rgba;
  options.default_icon_width = ctx->icon_width;
  options.default_icon_height = ctx->icon_height;
  auto made = fw::gtk::GtkHost::create(std::move(options));
  if (!made) return fail(sink, "运行应用失败: " + made.error());
  std::shared_ptr<fw::gtk::GtkHost> host = *made;
  parts.host = host;
  register_platform_plugins(parts, host, *ctx, executable);
  fw::AppHandle app(std::make_shared<fw::AppCore>(std::move(parts)));
  app.state<RunningContext>().context = ctx;
  apply_test_settings(app);

  // 5. The three handlers.
  host->set_window_event_handler([app](fw::Window& w, const fw::WindowEvent& e) { on_window_event(app, w, e); });
  auto plugin_table =
      std::make_shared<fw::CommandTable>(plugin_command_table(*ctx, executable, test_updater_settings()));
  host->set_invoke_handler(
      make_invoke_handler(app, ctx, plugin_table, std::make_shared<fw::CommandTable>(build_command_table())));

  host->run([app, host, ctx, sink, hold] {
    fw::WindowRecord main_record = ctx->main_window;
    main_record.start_scripts = main_page_start_scripts(app);
    auto main = host->create_window(main_record);
    if (!main) {
      sink("运行应用失败: " + main.error());
      host->exit(kStartupFailureCode);
    }
    auto setup = setup_hook(app, *ctx);
    if (!setup) {
      sink("Failed to setup app: " + setup.error());
      host->exit(kStartupFailureCode);
    }
    // A later start on the same data folder: as the tray's "显示窗口".
    if (hold) hold->serve([app, host] { host->run_on_loop([app] { on_tray_menu_event(app, "show"); }); });
  });
  return 0;
}

}  // namespace pelno::shell
