#pragma once
// The start-up of the program: the log file and its logger, the plugins,
// the command dispatch, the context thread and the background tasks. The
// steps that need no host live here (tested headless); `run` puts them
// together with the GTK host (shell/gtk/run.cpp).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/host.hpp"
#include "fw/updater/updater.hpp"

namespace pelno::shell {

// The exit code of every start-up failure.
inline constexpr int kStartupFailureCode = 101;
inline constexpr std::string_view kLogFileName = "pelno_desktop.log";
inline constexpr std::string_view kFallbackLogFileName = "pelno_desktop_fallback.log";
// The stack of the thread that builds the application context.
inline constexpr size_t kContextThreadStack = 8u * 1024 * 1024;

// Where start-up writes what must not go to the log (standard error in the
// program); each call is one line without its line break.
using LineSink = std::function<void(std::string_view line)>;
LineSink stderr_sink();

struct OpenedLog {
  int fd = -1;                    // owned: handed to the logger, or closed by whoever drops it
  std::filesystem::path primary;  // always the primary path, also when the fallback is open
  bool fallback = false;
};

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes one of their numbers (a log file that
// became standard error would get every line twice). The first thing the
// program does.
void ensure_standard_fds();

// Opens "pelno_desktop.log" in `temp_dir` for appending (created when
// missing); only a regular file of this user's with a single link is
// taken, opened without following links and without blocking. When that fails it says so on `sink` ("无法打开日志文件
// {}: {}") and creates "pelno_desktop_fallback.log" afresh; when that fails too it deletes that file (failures ignored)
// and creates it once more. The error names the failed last creation.
fw::Result<OpenedLog> open_log_file(const std::filesystem::path& temp_dir, const LineSink& sink);

// Installs the process-wide FileLogger on the open file (Info and above)
// and writes the first record, naming the primary path.
void install_file_logger(OpenedLog log);

// Builds the application context from `assets` on a thread of its own with
// an 8 MiB stack and waits for it. The error is the line start-up prints.
fw::Result<std::shared_ptr<const context::AppContext>> build_context_on_thread(context::FrontEndAssets assets);

// The context of the running program, for the setup hook and the commands
// that need it (the tray picture, the version).
struct RunningContext {
  std::shared_ptr<const context::AppContext> context;
};

// Changes the updater settings read from the context before the updater is
// made. Only test builds pass one (shell/gtk/run.cpp); release builds use the
// compiled-in settings as they are.
using UpdaterSettingsHook = std::function<void(fw::updater::UpdaterSettings&)>;

// The framework and plugin commands ("plugin:ns|cmd"), the updater's among
// them (it replaces `executable`).
fw::CommandTable plugin_command_table(const context::AppContext& ctx, const std::filesystem::path& executable,
                                      const UpdaterSettingsHook& adjust_updater = {});

// The dispatcher of every page call: "plugin:" keys pass the grant check of
// the calling window, then go to `plugin_commands`; every other name goes
// to the program's own table.
fw::InvokeHandler make_invoke_handler(fw::AppHandle app, std::shared_ptr<const context::AppContext> ctx,
                                      std::shared_ptr<const fw::CommandTable> plugin_commands,
                                      std::shared_ptr<const fw::CommandTable> own_commands);

// The plugins' Linux layers, registered in the order opener, notification,
// updater, store, process, dialog, autostart. The store is the app's own
// registry; updater and process are commands over the host.
void register_platform_plugins(fw::AppParts& parts, const std::shared_ptr<fw::Host>& host,
                               const context::AppContext& ctx, const std::filesystem::path& executable);

// The two background tasks of the start: the monitor start of the LAN
// services and the last-peer ticker. `after_monitor_start` runs once the
// monitor start has returned (the headless runner reports readiness there).
void start_background_tasks(const fw::AppHandle& app, std::function<void()> after_monitor_start = {});

// The scripts the main page gets before its own (see WindowRecord): when
// the page store "legal.json" holds `accepted` true, one that tells the
// page so (window.__PELNO_START__.consentAccepted), so that its first
// picture is the bar and not the consent gate; none when the consent is
// missing or the store cannot be read, and the page starts with the gate.
// The page still reads the store itself at start.
std::vector<std::string> main_page_start_scripts(const fw::AppHandle& app);

// The program: start-up, then the event loop. Returns only on a start-up
// failure (101) or when the loop was quit.
int run(int argc, char** argv);

}  // namespace pelno::shell
