// The start of the LAN monitor: the receive service and the discovery,
// at start-up, by `start_monitor` and after the settings are saved.
#include "lan/monitor.hpp"

#include <exception>

#include "config/config.hpp"
#include "fw/log.hpp"
#include "lan/log_target.hpp"
#include "lan/peers.hpp"
#include "lan/service.hpp"

namespace pelno::lan {

void run_local_monitor(const fw::AppHandle& app) {
  try {
    auto cfg = config::load_config(app);
    app.emit("subscription-status", fw::Json("正在连接本地服务..."));
    start_local_service(app, cfg.local_port);
    start_discovery_service(app);
  } catch (const std::exception& e) {
    fw::log::error(kLogTarget, "启动监控失败: {}", e.what());
  } catch (...) {
  }
}

void register_monitor_commands(fw::CommandTable& table) {
  table.add("start_monitor", fw::CommandKind::Task,
            [](const fw::AppHandle& app, const fw::Json&) -> fw::Result<fw::Json> {
              run_local_monitor(app);
              return fw::Json();
            });
}

void startup_monitor_task(const fw::AppHandle& app) { run_local_monitor(app); }

}  // namespace pelno::lan
