// The settings commands of the pages: get_config, save_config and
// refresh_pair_code.
#include "config/commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "config/config.hpp"

namespace pelno::config {

namespace {

fw::Result<fw::Json> get_config(const fw::AppHandle& app, const fw::Json&) {
  // The load can itself write: when the stored pairing code is blank it draws one and saves it, so
  // this read may change the store.
  return app_config_to_json(load_config(app));
}

fw::Result<fw::Json> save_config(const fw::AppHandle& app, const fw::Json& args, const AfterSave& after_save) {
  PELNO_TRY(cfg, fw::arg_with<AppConfig>(args, "save_config", "cfg", app_config_from_json));
  // Written exactly as received: a blank pairing code is replaced at the
  // next load.
  PELNO_TRY(written, write_config(app, *cfg));
  // Reached only when the write succeeded, as a failed one has already returned. The check is
  // needed because calling an empty std::function throws.
  if (after_save) after_save(app);
  return fw::Json();
}

fw::Result<fw::Json> refresh_pair_code(const fw::AppHandle& app, const fw::Json&) {
  auto cfg = load_config(app);
  cfg.pair_code = draw_pair_code(app.random());
  // The page is given the new code only once it is stored; on a failed write it gets the error and
  // the stored code stays as it was.
  if (auto written = write_config(app, cfg); !written)
    return fw::err(fmt::format("保存配对码失败: {}", written.error()));
  return fw::Json(cfg.pair_code);
}

}  // namespace

void register_commands(fw::CommandTable& table, AfterSave after_save) {
  table.add("get_config", fw::CommandKind::Sync, get_config);
  table.add("save_config", fw::CommandKind::Task,
            [after_save = std::move(after_save)](const fw::AppHandle& app, const fw::Json& args) {
              return save_config(app, args, after_save);
            });
  table.add("refresh_pair_code", fw::CommandKind::Task, refresh_pair_code);
}

}  // namespace pelno::config
