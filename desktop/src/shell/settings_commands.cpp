// The settings commands of the pages: get_config, save_config and
// refresh_pair_code.
#include <fmt/format.h>

#include "config/config.hpp"
#include "lan/monitor.hpp"
#include "shell/commands.hpp"

namespace pelno::shell {

namespace {

fw::Result<fw::Json> get_config(const fw::AppHandle& app, const fw::Json&) {
  return config::app_config_to_json(config::load_config(app));
}

fw::Result<fw::Json> save_config(const fw::AppHandle& app, const fw::Json& args) {
  PELNO_TRY(cfg, fw::arg_with<config::AppConfig>(args, "save_config", "cfg", config::app_config_from_json));
  // Written exactly as received: a blank pairing code is replaced at the
  // next load.
  PELNO_TRY(written, config::write_config(app, *cfg));
  lan::run_local_monitor(app);
  return fw::Json();
}

fw::Result<fw::Json> refresh_pair_code(const fw::AppHandle& app, const fw::Json&) {
  auto cfg = config::load_config(app);
  cfg.pair_code = config::draw_pair_code(app.random());
  if (auto written = config::write_config(app, cfg); !written)
    return fw::err(fmt::format("保存配对码失败: {}", written.error()));
  return fw::Json(cfg.pair_code);
}

}  // namespace

void register_settings_commands(fw::CommandTable& table) {
  table.add("get_config", fw::CommandKind::Sync, get_config);
  table.add("save_config", fw::CommandKind::Task, save_config);
  table.add("refresh_pair_code", fw::CommandKind::Task, refresh_pair_code);
}

}  // namespace pelno::shell
